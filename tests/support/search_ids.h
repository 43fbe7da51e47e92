// The hits of a search as the tests compare them: their local_ids in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/context.h"
#include "core/message_condition.h"

namespace morvane::testsupport {

// The local_ids of the hits of one search page, in order, and its total in
// `total` when given. A search that fails fails the test and gives none.
std::vector<std::int64_t> search_ids(McpContext& ctx, std::string_view keyword,
                                     const MessageScope& scope, std::uint32_t page, std::uint32_t per_page,
                                     std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                     std::int64_t* total = nullptr);

}  // namespace morvane::testsupport
