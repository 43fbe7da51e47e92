// Which messages a tool reads besides its chat, keyword and times: some chats,
// one sender (or the account's owner), some kinds of message. A scope is an
// SQL condition over message_all whose values are bound, never spliced in;
// the kind and the owner are judged by the same functions that show them in
// replies, so a scope finds exactly the messages that replies label so.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/result.h"
#include "core/sqlite_connection.h"
#include "db/completion.h"
#include "db/context.h"
#include "db/search_index.h"

namespace morvane {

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
// the owner's messages and kinds are judged by the functions below.
ScopeCondition scope_condition(const MessageScope& scope);

// The condition that leaves out the rows of the hidden chats (McpContext::
// hidden_chats): "coalesce(CAST(talker AS TEXT), '') NOT IN (?, …)", so that
// a talker stored as a blob or a number is judged by the text replies show
// it as, and a row without a talker stays; empty when no chat is hidden.
// Every statement that reads rows of many chats (searches, statistics, the
// search index) adds this one condition, so that they leave out the same rows.
ScopeCondition hidden_chats_condition(const std::vector<std::string>& hidden);

// What the search index is asked of `scope`: the chats and kinds as they
// are, a member as the start of a text (as scope_condition tests it); the
// owner's messages it leaves to the condition.
IndexScope index_scope_of(const MessageScope& scope);

// Whether `name` is a kind name that replies print ("text", "image", …).
bool known_kind(std::string_view name);

// Adds to `conn` the functions scope conditions call: the kind name of a
// local_type, and whether the account's owner sent a message (as replies
// mark it "self"), judged from `ctx` as it is now; `ctx` must outlive the
// connection.
[[nodiscard]] Status<AppError> add_scope_functions(const Connection& conn, const McpContext& ctx);

}  // namespace morvane
