#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/sqlite_connection.h"
#include "core/message_kind.h"
#include "db/chat_page.h"
#include "db/directory_loader.h"
#include "db/voice_transcripts.h"
#include "mcp/message_writer.h"
#include "mcp/tools/tools.h"

namespace morvane {
namespace {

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

ToolStatus get_messages_tool(McpContext& ctx, const GetMessagesArgs& args, JsonWriter& out) {
  const ChatRange range{.talker = args.talker, .sender = args.sender, .start = args.start, .end = args.end};
  auto page = read_chat_page(ctx, range, args.page, args.per_page);
  if (!page) return err("读取消息失败: " + page.error().text());
  const std::vector<MessageRecord>& records = page->records;

  // The transcript store is opened only for pages that hold a voice message,
  // and asked only for the messages on the page.
  Transcripts transcripts;
  if (has_voice(records)) {
    auto loaded = load_transcripts(ctx, args.talker, server_ids(records));
    if (!loaded) return err("读取消息失败: " + loaded.error().text());
    transcripts.swap(*loaded);
  }

  auto session = session_display_name(ctx, args.talker);
  if (!session && is_store_failure(session.error())) return err("读取消息失败: " + session.error().text());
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
  out.member("session", session ? session.value() : args.talker);
  out.member("talker", args.talker);
  out.member("total", page->total);
  out.end_object();
  return Unit{};
}

}  // namespace morvane
