#include <string>
#include <vector>

#include "db/search.h"
#include "mcp/message_writer.h"
#include "mcp/tools/tools.h"

namespace morvane {

ToolStatus search_messages_tool(const McpContext& ctx, const SearchMessagesArgs& args, JsonWriter& out,
                                ProgressReporter& progress) {
  auto found = search_message_rows(ctx, args.keyword, args.scope, args.page, args.per_page, args.start, args.end, &progress);
  MORVANE_TRY(found);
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
  // A scoped search says what it was limited to.
  if (!args.scope.empty()) {
    out.key("scope");
    out.begin_object();
    if (!args.scope.kinds.empty()) out.member("kinds", args.scope.kinds);
    if (args.scope.sender) out.member("sender", *args.scope.sender);
    if (!args.scope.talkers.empty()) out.member("talker", args.scope.talkers);
    out.end_object();
  }
  out.member("terms", found->terms);
  write_time_zone(out);
  out.member("total", found->total);
  out.end_object();
  return Unit{};
}

}  // namespace morvane
