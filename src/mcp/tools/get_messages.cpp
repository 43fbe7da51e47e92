#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/sqlite_connection.h"
#include "core/message_kind.h"
#include "core/timefmt.h"
#include "db/chat_page.h"
#include "db/directory_loader.h"
#include "db/voice_transcripts.h"
#include "mcp/message_writer.h"
#include "mcp/tools/tools.h"

namespace morvane {
namespace {

// Compares only the base part of the split local_type, so a voice record is recognised whatever
// else that value carries. False for an empty list.
bool has_voice(const std::vector<MessageRecord>& records) {
  return std::any_of(records.begin(), records.end(), [](const MessageRecord& r) {
    return split_local_type(r.local_type).base == base_type::kVoice;
  });
}

std::vector<std::int64_t> server_ids(const std::vector<MessageRecord>& records) {
  std::vector<std::int64_t> ids;
  ids.reserve(records.size());
  for (const MessageRecord& r : records) ids.push_back(r.server_id);
  return ids;
}

}  // namespace

namespace {

// The transcripts of the voice messages among `records`: the transcript
// store is opened only when there is one, and asked only for those records.
Result<Transcripts, AppError> transcripts_of(const McpContext& ctx, const std::string& talker,
                                             const std::vector<MessageRecord>& records) {
  if (!has_voice(records)) return Transcripts{};
  return load_transcripts(ctx, talker, server_ids(records));
}

// The messages `window` holds, around `args.around`.
ToolStatus write_window(const McpContext& ctx, const GetMessagesArgs& args, const ChatRange& range, JsonWriter& out) {
  const AroundWindow& around = *args.around;
  auto window = read_chat_window(ctx, range, around.point, around.before, around.after,
                                 kGetMessagesPaging.per_page_cap);
  MORVANE_TRY(window);
  MORVANE_ASSIGN_OR_RETURN(auto transcripts, transcripts_of(ctx, args.talker, window->records));
  MORVANE_ASSIGN_OR_RETURN(const std::string session, session_name_or_talker(ctx, args.talker));

  out.begin_object();
  out.member("after", around.after);
  out.member("around", format_datetime(around.point));
  out.member("at_point", window->at_point);
  out.member("before", around.before);
  out.member("has_earlier", window->has_earlier);
  out.member("has_later", window->has_later);
  out.key("messages");
  out.begin_array();
  for (const MessageRecord& r : window->records) {
    auto found = transcripts.find(r.server_id);
    write_message(out, r, found == transcripts.end() ? nullptr : &found->second, r.create_time == around.point);
  }
  out.end_array();
  out.member("order", "时间正序；at_point=true 的是 around 那一秒的消息（全部列出），其前 before 条、其后 after 条");
  out.key("range");
  write_range(out, args.start, args.end);
  out.member("returned", window->records.size());
  out.member("session", session);
  out.member("talker", args.talker);
  write_time_zone(out);
  out.end_object();
  return Unit{};
}

}  // namespace

ToolStatus get_messages_tool(const McpContext& ctx, const GetMessagesArgs& args, JsonWriter& out) {
  const ChatRange range{
      .talker = args.talker, .sender = args.sender, .kinds = args.kinds, .start = args.start, .end = args.end};
  if (args.around) return write_window(ctx, args, range, out);
  auto page = read_chat_page(ctx, range, args.page, args.per_page);
  MORVANE_TRY(page);
  const std::vector<MessageRecord>& records = page->records;
  MORVANE_ASSIGN_OR_RETURN(auto transcripts, transcripts_of(ctx, args.talker, records));

  MORVANE_ASSIGN_OR_RETURN(const std::string session, session_name_or_talker(ctx, args.talker));
  const std::uint64_t shown = static_cast<std::uint64_t>(args.page) * static_cast<std::uint64_t>(args.per_page);

  out.begin_object();
  out.member("has_more", shown < static_cast<std::uint64_t>(page->total));
  out.key("messages");
  out.begin_array();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    auto found = transcripts.find(it->server_id);
    write_message(out, *it, found == transcripts.end() ? nullptr : &found->second);
  }
  out.end_array();
  out.member("order", "页内按时间正序；page=1 为范围内最新一段，页码增大则更早");
  out.member("page", args.page);
  out.member("per_page", args.per_page);
  out.key("range");
  write_range(out, args.start, args.end);
  out.member("returned", records.size());
  out.member("session", session);
  out.member("talker", args.talker);
  write_time_zone(out);
  out.member("total", page->total);
  out.end_object();
  return Unit{};
}

}  // namespace morvane
