// The SQL functions that a scope's condition (core/message_condition.h) calls
// on a connection to the store: the kind and the owner are judged by the same
// functions that show them in replies, so a scope finds exactly the messages
// that replies label so.
#pragma once

#include "core/app_error.h"
#include "core/message_condition.h"
#include "core/result.h"
#include "core/sqlite_connection.h"
#include "db/context.h"

namespace morvane {

// Adds to `conn` the functions scope conditions call: the kind name of a
// local_type, and whether the account's owner sent a message (as replies
// mark it "self"), judged from `ctx` and `contacts`, which must outlive the
// connection.
[[nodiscard]] Status<AppError> add_scope_functions(const Connection& conn, const McpContext& ctx,
                                                   const Contacts& contacts);

}  // namespace morvane
