// The message search: one page of the messages of every chat, or of a scope,
// that match a keyword expression, newest first, with the total and the terms.
// Hits are read, not rendered; the tool turns them into JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/message_condition.h"
#include "core/message_record.h"
#include "core/progress.h"
#include "core/result.h"
#include "db/context.h"

namespace morvane {

struct SearchPage {
  std::vector<SearchHit> hits;     // newest first, ties by descending local_id
  std::int64_t total = 0;          // matching messages in all chats
  std::uint32_t page = 1;
  std::uint32_t per_page = 50;
  std::vector<std::string> terms;  // keyword_terms of the keyword
};

// Page `page` (1 = newest) of `per_page` hits for `keyword` within `scope`,
// optionally within [start, end]. An empty keyword takes every message of a
// scope that is not empty; a keyword without a usable term, or neither a
// keyword nor a scope, gives an empty page. Rows that fail to convert are
// left out. Fails when the store cannot be opened, or the page or count
// statement cannot be prepared, bound or run to its end. When `progress` is
// given it hears 0 at the start and then a growing count of work done while
// the statements run (no total: how much a scan reads is not known
// beforehand).
[[nodiscard]] Result<SearchPage, AppError> search_message_rows(const McpContext& ctx, std::string_view keyword,
                                                               const MessageScope& scope, std::uint32_t page,
                                                               std::uint32_t per_page,
                                                               std::optional<std::int64_t> start,
                                                               std::optional<std::int64_t> end,
                                                               ProgressReporter* progress = nullptr);

}  // namespace morvane
