// The conditions over message_all that the searches and the search index
// share: a tool's scope (some chats, one sender, some kinds), the rows of the
// hidden chats left out, and a search's whole condition with its values.
// Each is SQL text whose values are bound, never spliced in. The kind and the
// owner are judged by SQL functions that the db layer adds to a connection
// (add_scope_functions): a statement with such a condition runs only there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/keyword_expression.h"
#include "core/result.h"
#include "core/sqlite_connection.h"

namespace morvane {

// The sender name of the owner's messages; as a sender filter it stands for
// the owner.
inline constexpr std::string_view kOwnerSender = "我";

// The SQL functions a scope's condition calls: the kind name of a
// local_type, and whether the account's owner sent a message, called with
// (talker, local_type, message_content, real_sender_id, source_table).
inline constexpr const char* kKindFunction = "morvane_message_kind";
inline constexpr const char* kOwnerFunction = "morvane_sent_by_owner";

struct MessageScope {
  std::vector<std::string> talkers;   // any of these chats; every chat when empty
  std::optional<std::string> sender;  // a member's user name as bodies begin with it, or kOwnerSender
  std::vector<std::string> kinds;     // any of these kind names; every kind when empty
  bool empty() const { return talkers.empty() && !sender && kinds.empty(); }
};

struct ScopeCondition {
  std::string sql;                  // empty for an empty scope; else conditions joined by " AND "
  std::vector<std::string> params;  // the text values of its "?", in order
};

// The condition of `scope`. A sender other than the owner is a body that
// begins with the user name and ":" (how group messages name their sender);
// the owner's messages and kinds are judged by the functions above.
ScopeCondition scope_condition(const MessageScope& scope);

// The condition that leaves out the rows of the hidden chats (McpContext::
// hidden_chats): "coalesce(CAST(talker AS TEXT), '') NOT IN (?, …)", so that
// a talker stored as a blob or a number is judged by the text replies show
// it as, and a row without a talker stays; empty when no chat is hidden.
// Every statement that reads rows of many chats (searches, statistics, the
// search index) adds this one condition, so that they leave out the same rows.
ScopeCondition hidden_chats_condition(const std::vector<std::string>& hidden);

// Whether `name` is a kind name that replies print ("text", "image", …).
bool known_kind(std::string_view name);

// The condition of a search and its values. The chats of a scope come
// first and apart (`chats`), so that a statement can keep them outside the
// expression that counts the rows, where the engine finds their rows by the
// store's index on talker; then the keyword, the rest of the scope and the
// time bounds (`rest`), the hidden chats' rows left out first. The values
// follow in the same order.
struct SearchCondition {
  std::string chats;
  std::string rest;
  std::vector<std::string> texts;  // the chats, the keyword's patterns, the rest of the scope's values
  std::optional<std::int64_t> start, end;

  // The rest, or a condition every row meets.
  std::string rest_or_true() const { return rest.empty() ? "1" : rest; }
  // The whole condition.
  std::string sql() const { return chats.empty() ? rest_or_true() : rest.empty() ? chats : chats + " AND " + rest; }
};

// The condition of the rows that match `keyword` (any row when null) within
// `scope` and [start, end], none of the `hidden` chats'.
SearchCondition search_condition(const CompiledKeyword* keyword, const MessageScope& scope,
                                 std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                 const std::vector<std::string>& hidden);

// Binds the condition's values from index `first`; returns the next free index.
[[nodiscard]] Result<int, AppError> bind_condition(Statement& st, int first, const SearchCondition& condition);

}  // namespace morvane
