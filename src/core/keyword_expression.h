// Keyword expressions of the message search: white space between terms means
// any of them, "+" all of them, parentheses group. Turns a keyword into a SQL
// condition on message_content with bound LIKE patterns, into the list of
// its distinct terms, and into its expression tree (which the search index
// follows). Never fails: malformed input is absorbed.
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

enum class KeywordKind { Term, And, Or };

// One node of a parsed keyword: a term, or an AND or OR of two or more nodes in input order.
struct KeywordNode {
  KeywordKind kind;
  std::string text;                   // only for Term: the term as typed, unescaped
  std::vector<KeywordNode> children;  // only for And and Or
};

// The expression tree of `keyword` (after the 300-character cut and the
// 50-term limit), or nothing when it holds no usable term. compile_keyword
// tests exactly these terms, in this shape.
std::optional<KeywordNode> parse_keyword(std::string_view keyword);

// The condition for `keyword` (its first 300 characters, at most 50 terms), or
// nothing when the keyword holds no usable term. Groups nested more than 16
// levels deep are written with each node's deepest child first, so that the
// engine's parser can read them.
std::optional<CompiledKeyword> compile_keyword(std::string_view keyword);
// The same for a keyword already parsed.
CompiledKeyword compile_keyword(const KeywordNode& root);

// The distinct terms that take part in the condition, longest first (by
// characters), equal lengths in ascending byte order; empty when there is none.
std::vector<std::string> keyword_terms(std::string_view keyword);
// The same for a keyword already parsed.
std::vector<std::string> keyword_terms(const KeywordNode& root);

}  // namespace morvane
