#include <string>

#include "db/search.h"
#include "mcp/message_writer.h"
#include "mcp/tools/tools.h"

namespace morvane {

ToolStatus search_messages_tool(McpContext& ctx, const SearchMessagesArgs& args, JsonWriter& out,
                                ProgressReporter& progress) {
  auto found = search_message_rows(ctx, args.keyword, args.page, args.per_page, args.start, args.end, &progress);
  if (!found) return err("搜索失败: " + found.error().text());
  const std::uint64_t shown = static_cast<std::uint64_t>(found->page) * static_cast<std::uint64_t>(found->per_page);

  out.begin_object();
  out.member("has_more", shown < static_cast<std::uint64_t>(found->total));
  out.member("keyword", args.keyword);
  out.member("page", found->page);
  out.member("per_page", found->per_page);
  out.key("results");
  out.begin_array();
  for (const SearchHit& hit : found->hits) write_hit(out, hit);
  out.end_array();
  out.member("returned", found->hits.size());
  out.key("terms");
  out.begin_array();
  for (const std::string& term : found->terms) out.value(term);
  out.end_array();
  out.member("total", found->total);
  out.end_object();
  return Unit{};
}

}  // namespace morvane
