#include <string>
#include <utility>

#include "core/timefmt.h"
#include "db/sessions.h"
#include "mcp/render.h"
#include "mcp/tools/tools.h"

namespace morvane {
namespace {

constexpr const char* kHintNone = "没有匹配的会话。试试更短的关键词，或用 kind=all 放宽范围。";
constexpr const char* kHintFound = "用结果里的 talker 字段（精确 ID）调用 get_messages / export_messages / get_stats。";

nlohmann::json match_object(const SessionMatch& m) {
  return {
      {"talker", m.talker},
      {"name", m.local_name.empty() ? m.display : m.local_name},
      {"display_name", m.display},
      {"local_name", m.local_name},
      {"is_group", m.is_group},
      {"msg_count", m.msg_count},
      {"last_time", format_datetime(m.last_time)},
      {"last_msg_preview", preview_text(m.last_content, m.last_type)},
  };
}

}  // namespace

ToolResult search_group_tool(McpContext& ctx, const SearchGroupArgs& args) {
  auto found = search_sessions(ctx, args.name, args.kind);
  if (!found) return err("会话检索失败: " + found.error().text());

  nlohmann::json results = nlohmann::json::array();
  for (const SessionMatch& m : found->matches) results.push_back(match_object(m));
  const std::size_t returned = found->matches.size();
  return nlohmann::json{
      {"query", args.name},
      {"matched_total", found->total},
      {"returned", returned},
      {"truncated", found->total > returned},
      {"hint", found->total == 0 ? kHintNone : kHintFound},
      {"results", std::move(results)},
  };
}

}  // namespace morvane
