#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/directory_loader.h"
#include "core/message_kind.h"
#include "db/voice_transcripts.h"
#include "core/timefmt.h"
#include "db/chat_page.h"
#include "mcp/message_object.h"
#include "mcp/tools/tools.h"

namespace morvane {
namespace {

using nlohmann::json;

json bound(const std::optional<std::int64_t>& t) { return t ? json(format_datetime(*t)) : json(nullptr); }

bool has_voice(const std::vector<MessageRecord>& records) {
  return std::any_of(records.begin(), records.end(),
                     [](const MessageRecord& r) { return split_local_type(r.local_type).base == 34; });
}

std::vector<std::int64_t> server_ids(const std::vector<MessageRecord>& records) {
  std::vector<std::int64_t> ids;
  ids.reserve(records.size());
  for (const MessageRecord& r : records) ids.push_back(r.server_id);
  return ids;
}

}  // namespace

ToolResult get_messages_tool(McpContext& ctx, const GetMessagesArgs& args) {
  const ChatRange range{.talker = args.talker, .sender = args.sender, .start = args.start, .end = args.end};
  auto page = read_chat_page(ctx, range, args.page, args.per_page);
  if (!page) return err("读取消息失败: " + page.error().text());
  std::vector<MessageRecord>& records = page->records;

  // The transcript store is opened only for pages that hold a voice message,
  // and asked only for the messages on the page.
  std::unordered_map<std::int64_t, std::string> transcripts;
  if (has_voice(records)) transcripts = load_transcripts(ctx, args.talker, server_ids(records));

  json messages = json::array();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    auto found = transcripts.find(it->server_id);
    messages.push_back(message_object(*it, found == transcripts.end() ? nullptr : &found->second));
  }

  auto session = session_display_name(ctx, args.talker);
  const std::uint64_t shown = static_cast<std::uint64_t>(args.page) * static_cast<std::uint64_t>(args.per_page);

  json result = json::object();
  result["has_more"] = shown < static_cast<std::uint64_t>(page->total);
  result["messages"] = std::move(messages);
  result["order"] = "页内按时间正序；page=1 为范围内最新一段，页码增大则更早";
  result["page"] = args.page;
  result["per_page"] = args.per_page;
  result["range"] = json{{"end", bound(args.end)}, {"start", bound(args.start)}};
  result["returned"] = records.size();
  result["session"] = session ? std::move(session).value() : args.talker;
  result["talker"] = args.talker;
  result["total"] = page->total;
  return result;
}

}  // namespace morvane
