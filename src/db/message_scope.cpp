#include "db/message_scope.h"

#include <algorithm>
#include <utility>

#include "core/contact.h"
#include "core/message_body.h"
#include "core/message_kind.h"
#include "core/sql_function.h"
#include "core/sql_text.h"
#include "db/completion.h"

namespace morvane {
namespace {

constexpr const char* kKindFunction = "morvane_message_kind";
constexpr const char* kOwnerFunction = "morvane_sent_by_owner";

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
  return {"coalesce(CAST(talker AS TEXT), '') NOT IN (" + placeholders(hidden.size()) + ")", hidden};
}

IndexScope index_scope_of(const MessageScope& scope) {
  IndexScope out{.talkers = scope.talkers, .prefix = std::nullopt, .kinds = scope.kinds, .undecided = false};
  if (scope.sender && *scope.sender == kOwnerSender) {
    out.undecided = true;
  } else if (scope.sender) {
    out.prefix = *scope.sender + ":";
  }
  return out;
}

bool known_kind(std::string_view name) {
  const auto& names = message_kind_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

Status<AppError> add_scope_functions(const Connection& conn, const McpContext& ctx) {
  // A local_type that is not an integer has no kind (its row cannot be shown).
  MORVANE_TRY(add_sql_function(conn, kKindFunction, 1, true, [](SqlCall& call) {
    if (call.cls(0) != StoredClass::Integer) return;
    const LocalType type = split_local_type(call.integer(0));
    call.result_text(message_kind(type.base, type.sub));
  }));
  // (talker, local_type, message_content, real_sender_id, source_table)
  MORVANE_TRY(add_sql_function(
      conn, kOwnerFunction, 5, false, [lookups = completion_lookups(ctx, ""), &ctx, body = std::string()](SqlCall& call) mutable {
        if (call.cls(1) != StoredClass::Integer || call.cls(3) != StoredClass::Integer) return;
        const std::int64_t local_type = call.integer(1);
        const std::int64_t sender_id = call.integer(3);
        const std::string_view table = call.bytes(4);
        // The body is decoded only when the ids leave it open.
        if (sent_by_owner(lookups, ctx, sender_id, table, {})) return call.result_int(1);
        if (!is_chatroom(call.bytes(0))) return call.result_int(0);
        decode_content_into(body, call.cls(2), call.bytes(2));
        call.result_int(sent_by_owner(lookups, ctx, sender_id, table, group_sender_of(true, local_type, body)) ? 1 : 0);
      }));
  return Unit{};
}

}  // namespace morvane
