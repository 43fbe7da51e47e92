// Reading the columns of a statement's current row, one reader per
// conversion rule of the store: what each storage class becomes, and the
// error (behind the database prefix) that names the column index, the column
// name and the storage class found when a rule refuses a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/message_body.h"
#include "core/result.h"
#include "core/sqlite_connection.h"

namespace morvane {

// Column readers, one per conversion rule. Errors are database kind and name
// the column index, the column name and the storage class found.
namespace column {

[[nodiscard]] Result<std::string, AppError> text_required(const Statement& st, int col);
[[nodiscard]] Result<std::optional<std::string>, AppError> text_nullable(const Statement& st, int col);
std::string text_or_empty(const Statement& st, int col);
[[nodiscard]] Result<std::int64_t, AppError> int_required(const Statement& st, int col);
[[nodiscard]] Result<std::optional<std::int64_t>, AppError> int_nullable(const Statement& st, int col);
std::int64_t int_or(const Statement& st, int col, std::int64_t fallback);
[[nodiscard]] Result<std::int32_t, AppError> int32_required(const Statement& st, int col);
std::string bytes_or_empty(const Statement& st, int col);
// text_nullable without the copy: the view lasts until the statement steps again.
[[nodiscard]] Result<std::optional<std::string_view>, AppError> text_view_nullable(const Statement& st, int col);
// A stored message body: text made valid, compressed blobs decoded, others empty.
std::string message_body(const Statement& st, int col);
// message_body into `out`, reusing its storage.
void message_body_into(const Statement& st, int col, std::string& out);
// A count: integer with default 0, raised to 0 when negative.
std::int64_t count(const Statement& st, int col);
// The value's storage class and, for text and blobs, its bytes as stored.
// The view lasts until the statement steps again.
struct StoredValue {
  StoredClass cls = StoredClass::Null;
  std::string_view bytes;
};
StoredValue stored(const Statement& st, int col);
// The bytes that LIKE compares for this value: the text of a TEXT value, and
// of an INTEGER or REAL value converted to text; a BLOB's bytes only when the
// engine was built to match BLOBs with LIKE. Nothing for a value that LIKE
// never matches (NULL, and BLOB in the usual build). Valid until the next step.
std::optional<std::string_view> like_text(const Statement& st, int col);

// The value as a 64-bit integer, converted the engine's way when it is not one.
std::int64_t int64(const Statement& st, int col);
// The value as a double, converted the engine's way when it is not one.
double real(const Statement& st, int col);

}  // namespace column

// The first column of the one row `sql` gives, read by column::int_or with
// `fallback`; the statement's error when it fails, a NotThere error when it
// gives no row.
[[nodiscard]] Result<std::int64_t, AppError> query_int(const Connection& conn, std::string_view sql,
                                                       std::int64_t fallback = 0);

}  // namespace morvane
