/*
 * Connects SQLite's C callbacks to std::function objects. add_sql_function moves the function to
 * the heap and registers its address as user data; call_function gets that address back on each
 * call and wraps the raw context and arguments in a SqlCall; destroy_function frees the object
 * when the engine drops the registration. SqlCall checks an argument's storage class before
 * reading it, so it never has a number turned into text or the reverse.
 */
#include "core/sql_function.h"

#include <sqlite3.h>

#include <memory>
#include <utility>

namespace morvane {
namespace {

void call_function(sqlite3_context* context, int /*count*/, sqlite3_value** values) {
  // The argument count is not passed on, so the function must index only the arguments it was
  // registered with.
  SqlCall call(context, values);
  (*static_cast<SqlFunction*>(sqlite3_user_data(context)))(call);
}

void destroy_function(void* fn) { delete static_cast<SqlFunction*>(fn); }

}  // namespace

StoredClass SqlCall::cls(int i) const {
  switch (sqlite3_value_type(values_[i])) {
    case SQLITE_INTEGER: return StoredClass::Integer;
    case SQLITE_FLOAT: return StoredClass::Real;
    case SQLITE_TEXT: return StoredClass::Text;
    case SQLITE_BLOB: return StoredClass::Blob;
    default: return StoredClass::Null;
  }
}

std::int64_t SqlCall::integer(int i) const {
  return sqlite3_value_type(values_[i]) == SQLITE_INTEGER ? sqlite3_value_int64(values_[i]) : 0;
}

std::string_view SqlCall::bytes(int i) const {
  const int type = sqlite3_value_type(values_[i]);
  if (type == SQLITE_TEXT) {
    // The pointer is fetched before the byte count: fetching may convert the text to UTF-8, and
    // the count must describe the converted form.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values_[i]));
    return text == nullptr ? std::string_view() : std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(values_[i])));
  }
  if (type == SQLITE_BLOB) {
    const auto* blob = static_cast<const char*>(sqlite3_value_blob(values_[i]));
    return blob == nullptr ? std::string_view() : std::string_view(blob, static_cast<std::size_t>(sqlite3_value_bytes(values_[i])));
  }
  return {};
}

void SqlCall::result_int(std::int64_t v) { sqlite3_result_int64(context_, v); }

void SqlCall::result_text(std::string_view text) {
  sqlite3_result_text64(context_, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

Status<AppError> add_sql_function(const Connection& conn, const char* name, int args, bool deterministic,
                                  SqlFunction fn) {
  auto owned = std::make_unique<SqlFunction>(std::move(fn));
  const int flags = SQLITE_UTF8 | SQLITE_DIRECTONLY | (deterministic ? SQLITE_DETERMINISTIC : 0);
  // The engine takes the function over, and destroys it itself when adding fails.
  const int rc = sqlite3_create_function_v2(conn.get(), name, args, flags, owned.release(), call_function, nullptr,
                                            nullptr, destroy_function);
  if (rc != SQLITE_OK) return err(engine_error(conn.get(), rc));
  return Unit{};
}

}  // namespace morvane
