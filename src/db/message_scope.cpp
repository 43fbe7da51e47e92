#include "db/message_scope.h"

#include <utility>

#include "core/contact.h"
#include "core/message_body.h"
#include "core/message_kind.h"
#include "core/sql_function.h"
#include "db/completion.h"

namespace morvane {

Status<AppError> add_scope_functions(const Connection& conn, const McpContext& ctx, const Contacts& contacts) {
  // A local_type that is not an integer has no kind (its row cannot be shown).
  MORVANE_TRY(add_sql_function(conn, kKindFunction, 1, true, [](SqlCall& call) {
    if (call.cls(0) != StoredClass::Integer) return;
    const LocalType type = split_local_type(call.integer(0));
    call.result_text(message_kind(type.base, type.sub));
  }));
  // (talker, local_type, message_content, real_sender_id, source_table)
  MORVANE_TRY(add_sql_function(
      conn, kOwnerFunction, 5, false,
      [lookups = completion_lookups(ctx, contacts, ""), &ctx, body = std::string()](SqlCall& call) mutable {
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
