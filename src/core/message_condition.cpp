/*
 * Builds SQL conditions over message rows as text with "?" placeholders, and gathers the values
 * for them in a separate list. The two grow in step: each piece of text that holds placeholders is
 * followed by its values, so position alone pairs them. A search condition joins the chats, hidden
 * chats, keyword, remaining scope and time bounds, and the binding step then walks the values in
 * that same order. Reordering one side without the other would bind values to the wrong
 * placeholders.
 */
#include "core/message_condition.h"

#include <algorithm>

#include "core/message_kind.h"
#include "core/sql_text.h"

namespace morvane {
namespace {

// "?, ?, …": `n` placeholders.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

}  // namespace

ScopeCondition scope_condition(const MessageScope& scope) {
  ScopeCondition out;
  auto add = [&out](const std::string& condition) {
    if (!out.sql.empty()) out.sql += " AND ";
    out.sql += condition;
  };
  if (!scope.talkers.empty()) {
    add("talker IN (" + placeholders(scope.talkers.size()) + ")");
    out.params.insert(out.params.end(), scope.talkers.begin(), scope.talkers.end());
  }
  if (scope.sender && *scope.sender == kOwnerSender) {
    // The function is given columns only, so this branch adds no "?" and must add no value.
    add(std::string(kOwnerFunction) + "(talker, local_type, message_content, real_sender_id, source_table)");
  } else if (scope.sender) {
    add("message_content LIKE ? ESCAPE '\\'");
    out.params.push_back(escape_like(*scope.sender) + ":%");
  }
  if (!scope.kinds.empty()) {
    add(std::string(kKindFunction) + "(local_type) IN (" + placeholders(scope.kinds.size()) + ")");
    out.params.insert(out.params.end(), scope.kinds.begin(), scope.kinds.end());
  }
  return out;
}

ScopeCondition hidden_chats_condition(const std::vector<std::string>& hidden) {
  if (hidden.empty()) return {};
  // NULL NOT IN (...) yields NULL, which would drop the row; coalesce turns a missing talker into
  // ''.
  return {"coalesce(CAST(talker AS TEXT), '') NOT IN (" + placeholders(hidden.size()) + ")", hidden};
}

bool known_kind(std::string_view name) {
  const auto& names = message_kind_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

SearchCondition search_condition(const CompiledKeyword* keyword, const MessageScope& scope,
                                 std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                 const std::vector<std::string>& hidden) {
  SearchCondition c{.chats = {}, .rest = {}, .texts = {}, .start = start, .end = end};
  auto add = [&c](const std::string& sql) {
    if (!c.rest.empty()) c.rest += " AND ";
    c.rest += sql;
  };
  const ScopeCondition chats = scope_condition({.talkers = scope.talkers});
  c.chats = chats.sql;
  c.texts = chats.params;
  // The same condition as the search index's, which holds no row of these chats.
  if (const ScopeCondition left_out = hidden_chats_condition(hidden); !left_out.sql.empty()) {
    add(left_out.sql);
    c.texts.insert(c.texts.end(), left_out.params.begin(), left_out.params.end());
  }
  if (keyword) {
    add(keyword->sql);
    c.texts.insert(c.texts.end(), keyword->params.begin(), keyword->params.end());
  }
  // The talkers are cleared in a copy because their condition and values are already placed above;
  // keeping them would test and bind them twice.
  MessageScope others = scope;
  others.talkers.clear();
  const ScopeCondition scoped = scope_condition(others);
  if (!scoped.sql.empty()) {
    add(scoped.sql);
    c.texts.insert(c.texts.end(), scoped.params.begin(), scoped.params.end());
  }
  // The bounds are integers kept outside texts, so their placeholders must come last, start before
  // end.
  if (start) add("create_time >= ?");
  if (end) add("create_time <= ?");
  return c;
}

Result<int, AppError> bind_condition(Statement& st, int first, const SearchCondition& condition) {
  // With first 1, two chats, a one-term keyword and only a start, the texts take 1 to 3, start
  // takes 4, and 5 is returned.
  int index = first;
  for (const std::string& text : condition.texts) {
    MORVANE_TRY(st.bind_text(index++, text));
  }
  if (condition.start) {
    MORVANE_TRY(st.bind_int64(index++, *condition.start));
  }
  if (condition.end) {
    MORVANE_TRY(st.bind_int64(index++, *condition.end));
  }
  return index;
}

}  // namespace morvane
