// SQL functions written in C++: a statement can call them by name on the
// connection they were added to. Only statements can call them, never the
// database's own schema (a store's views and triggers cannot reach our code).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/app_error.h"
#include "core/message_body.h"
#include "core/result.h"
#include "core/sqlite_connection.h"

struct sqlite3_context;
struct sqlite3_value;

namespace morvane {

// One call of an SQL function: its arguments as stored, and its result (NULL
// unless one of the result calls sets it).
class SqlCall {
 public:
  SqlCall(sqlite3_context* context, sqlite3_value** values) : context_(context), values_(values) {}

  StoredClass cls(int i) const;
  // The value of an INTEGER argument; 0 for any other class.
  std::int64_t integer(int i) const;
  // The bytes of a TEXT or BLOB argument; empty for any other class. Valid
  // during the call.
  std::string_view bytes(int i) const;

  void result_int(std::int64_t v);
  // The text is copied.
  void result_text(std::string_view text);

 private:
  sqlite3_context* context_;
  sqlite3_value** values_;
};

using SqlFunction = std::function<void(SqlCall&)>;

// Adds `fn` to `conn` as the SQL function `name` of `args` arguments. A
// `deterministic` function gives the same result for the same arguments, so
// the engine may call it once for several rows. The function lives as long
// as the connection (or until a function of that name and arity replaces it).
[[nodiscard]] Status<AppError> add_sql_function(const Connection& conn, const char* name, int args, bool deterministic,
                                                SqlFunction fn);

}  // namespace morvane
