#include <string>
#include <utility>

#include "core/message_kind.h"
#include "mcp/render.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "db/search.h"
#include "mcp/tools/tools.h"

namespace morvane {
namespace {

using nlohmann::json;

// A hit's text is cut so that a page of hits stays small.
constexpr std::size_t kHitChars = 300;

json hit_object(const SearchHit& hit) {
  const LocalType kind = split_local_type(hit.local_type);
  const std::string rendered = render_content(kind.base, kind.sub, hit.content);
  json object = json::object();
  object["content"] = truncate_chars(trim_ws(rendered), kHitChars);
  object["sender_wxid"] = hit.sender_wxid;
  object["session"] = hit.session;
  object["talker"] = hit.talker;
  object["time"] = format_datetime(hit.create_time);
  object["type"] = message_kind(kind.base, kind.sub);
  return object;
}

}  // namespace

ToolResult search_messages_tool(McpContext& ctx, const SearchMessagesArgs& args) {
  auto found = search_message_rows(ctx, args.keyword, args.page, args.per_page, args.start, args.end);
  if (!found) return err("搜索失败: " + found.error().text());

  json results = json::array();
  for (const SearchHit& hit : found->hits) results.push_back(hit_object(hit));
  const std::uint64_t shown = static_cast<std::uint64_t>(found->page) * static_cast<std::uint64_t>(found->per_page);

  json result = json::object();
  result["has_more"] = shown < static_cast<std::uint64_t>(found->total);
  result["keyword"] = args.keyword;
  result["page"] = found->page;
  result["per_page"] = found->per_page;
  result["returned"] = results.size();
  result["results"] = std::move(results);
  result["terms"] = found->terms;
  result["total"] = found->total;
  return result;
}

}  // namespace morvane
