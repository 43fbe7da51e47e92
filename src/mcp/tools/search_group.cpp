#include <string>

#include "core/timefmt.h"
#include "db/sessions.h"
#include "mcp/render.h"
#include "mcp/tools/tools.h"

namespace morvane {
namespace {

constexpr const char* kHintNone = "没有匹配的会话。试试更短的关键词，或用 kind=all 放宽范围。";
constexpr const char* kHintFound = "用结果里的 talker 字段（精确 ID）调用 get_messages / export_messages / get_stats。";

void write_match(JsonWriter& out, const SessionMatch& m) {
  out.begin_object();
  out.member("display_name", m.display);
  out.member("is_group", m.is_group);
  out.member("last_msg_preview", preview_text(m.last_content, m.last_type));
  out.member("last_time", format_datetime(m.last_time));
  out.member("local_name", m.local_name);
  out.member("msg_count", m.msg_count);
  // Falls back to the display name when local_name is empty, while the local_name member above is
  // still written as it is.
  out.member("name", m.local_name.empty() ? m.display : m.local_name);
  out.member("talker", m.talker);
  out.end_object();
}

}  // namespace

ToolStatus search_group_tool(const McpContext& ctx, const SearchGroupArgs& args, JsonWriter& out) {
  auto found = search_sessions(ctx, args.name, args.kind);
  MORVANE_TRY(found);

  const std::size_t returned = found->matches.size();
  out.begin_object();
  out.member("hint", found->total == 0 ? kHintNone : kHintFound);
  out.member("matched_total", found->total);
  out.member("query", args.name);
  out.key("results");
  out.begin_array();
  for (const SessionMatch& m : found->matches) write_match(out, m);
  out.end_array();
  out.member("returned", returned);
  write_time_zone(out);
  out.member("truncated", found->total > returned);
  out.end_object();
  return Unit{};
}

}  // namespace morvane
