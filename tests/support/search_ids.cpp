/*
 * Runs one search page and reduces its hits to their local_ids, kept in the order the search gave
 * them.
 */
#include "support/search_ids.h"

#include <gtest/gtest.h>

#include "db/search.h"

namespace morvane::testsupport {

std::vector<std::int64_t> search_ids(McpContext& ctx, std::string_view keyword,
                                     const MessageScope& scope, std::uint32_t page, std::uint32_t per_page,
                                     std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                     std::int64_t* total) {
  std::vector<std::int64_t> out;
  auto found = search_message_rows(ctx, keyword, scope, page, per_page, start, end);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function must return
  // one. After a failure the caller gets an empty list, and `total` keeps its old value.
  EXPECT_TRUE(found.ok()) << found.error().text();
  if (!found) return out;
  for (const SearchHit& h : found->hits) out.push_back(h.local_id);
  if (total) *total = found->total;
  return out;
}

}  // namespace morvane::testsupport
