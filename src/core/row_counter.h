// A row counter that statements can call: an SQL function that counts the
// rows that reach it, for telling how many rows a statement looked at.
#pragma once

#include <cstdint>

#include "core/app_error.h"
#include "core/result.h"
#include "core/sqlite_connection.h"

namespace morvane {

// Adds to `conn` the SQL function `name`() that adds one to `counter` each
// time it runs and returns 1. It is not deterministic, so the engine calls it
// for every row that reaches it, and only statements can call it, never the
// database's own schema. `counter` must outlive the connection.
[[nodiscard]] Status<AppError> add_row_counter(const Connection& conn, const char* name, std::int64_t& counter);

}  // namespace morvane
