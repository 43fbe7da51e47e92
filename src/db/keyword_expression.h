// Keyword expressions of the message search: white space between terms means
// any of them, "+" all of them, parentheses group. Turns a keyword into a SQL
// condition on message_content with bound LIKE patterns, and into the list of
// its distinct terms. Never fails: malformed input is absorbed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct CompiledKeyword {
  std::string sql;                  // parenthesised condition with one "?" per term occurrence
  std::vector<std::string> params;  // "%" + escaped term + "%", in the order of the "?"
};

// The condition for `keyword` (its first 300 characters, at most 50 terms), or
// nothing when the keyword holds no usable term.
std::optional<CompiledKeyword> compile_keyword(std::string_view keyword);

// The distinct terms that take part in the condition, longest first (by
// characters), equal lengths in ascending byte order; empty when there is none.
std::vector<std::string> keyword_terms(std::string_view keyword);

}  // namespace morvane
