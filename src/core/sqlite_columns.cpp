#include "core/sqlite_columns.h"

#include <sqlite3.h>

#include "core/message_body.h"
#include "core/utf8.h"

namespace morvane {
namespace {

const char* class_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

std::string column_name(const Statement& st, int col) {
  const char* name = sqlite3_column_name(st.get(), col);
  // The engine gives a null name when it runs out of memory or the index is out of range, and a
  // std::string cannot be built from null.
  return name ? name : "";
}

// Reads the class again for the message, so it must run before an accessor has converted the
// value. A text in column 2 named id gives "Invalid column type Text at index: 2, name: id".
AppError invalid_type(const Statement& st, int col) {
  return AppError::database("Invalid column type " +
                            std::string(class_name(sqlite3_column_type(st.get(), col))) +
                            " at index: " + std::to_string(col) + ", name: " + column_name(st, col),
                            ErrorKind::BadValue);
}

std::string_view raw_text(const Statement& st, int col) {
  // The text is asked for before its length, since this call may convert the value and the length
  // must be that of the UTF-8 result.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), col));
  const int n = sqlite3_column_bytes(st.get(), col);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::string_view raw_blob(const Statement& st, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st.get(), col));
  const int n = sqlite3_column_bytes(st.get(), col);
  // A zero-length BLOB comes back as a null pointer and gives an empty view.
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

AppError invalid_utf8(const Statement& st, int col) {
  return AppError::database("Invalid UTF-8 text at index: " + std::to_string(col) + ", name: " + column_name(st, col),
                            ErrorKind::BadValue);
}

Result<std::string, AppError> valid_text(const Statement& st, int col) {
  std::string_view t = raw_text(st, col);
  if (!is_valid_utf8(t)) return err(invalid_utf8(st, col));
  return std::string(t);
}

// Whether this engine's LIKE compares BLOB values as text.
bool like_matches_blobs() {
  // Asked once and kept, as the option is fixed when the engine is built.
  static const bool matches = sqlite3_compileoption_used("SQLITE_LIKE_DOESNT_MATCH_BLOBS") == 0;
  return matches;
}

}  // namespace

namespace column {

Result<std::string, AppError> text_required(const Statement& st, int col) {
  if (sqlite3_column_type(st.get(), col) != SQLITE_TEXT) return err(invalid_type(st, col));
  return valid_text(st, col);
}

Result<std::optional<std::string>, AppError> text_nullable(const Statement& st, int col) {
  // Shares the class and UTF-8 checks of the view reader; the copy below lets the result outlive
  // the next step.
  MORVANE_ASSIGN_OR_RETURN(auto t, text_view_nullable(st, col));
  if (!t.has_value()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*t));
}

Result<std::optional<std::string_view>, AppError> text_view_nullable(const Statement& st, int col) {
  const int type = sqlite3_column_type(st.get(), col);
  if (type == SQLITE_NULL) return std::optional<std::string_view>();
  if (type != SQLITE_TEXT) return err(invalid_type(st, col));
  const std::string_view t = raw_text(st, col);
  if (!is_valid_utf8(t)) return err(invalid_utf8(st, col));
  return std::optional<std::string_view>(t);
}

// Reports no error: NULL, numbers, BLOBs and invalid UTF-8 all give the same empty string as an
// empty text.
std::string text_or_empty(const Statement& st, int col) {
  if (sqlite3_column_type(st.get(), col) != SQLITE_TEXT) return {};
  std::string_view t = raw_text(st, col);
  return is_valid_utf8(t) ? std::string(t) : std::string();
}

Result<std::int64_t, AppError> int_required(const Statement& st, int col) {
  if (sqlite3_column_type(st.get(), col) != SQLITE_INTEGER) return err(invalid_type(st, col));
  return static_cast<std::int64_t>(sqlite3_column_int64(st.get(), col));
}

Result<std::optional<std::int64_t>, AppError> int_nullable(const Statement& st, int col) {
  const int type = sqlite3_column_type(st.get(), col);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) return err(invalid_type(st, col));
  return std::optional<std::int64_t>(sqlite3_column_int64(st.get(), col));
}

// The fallback stands in for every class but INTEGER, so a text '12' gives the fallback and not
// 12.
std::int64_t int_or(const Statement& st, int col, std::int64_t fallback) {
  if (sqlite3_column_type(st.get(), col) != SQLITE_INTEGER) return fallback;
  return sqlite3_column_int64(st.get(), col);
}

Result<std::int32_t, AppError> int32_required(const Statement& st, int col) {
  MORVANE_ASSIGN_OR_RETURN(auto v, int_required(st, col));
  // Checked before the cast: 2147483648, one above INT32_MAX, is refused instead of wrapping to a
  // negative number.
  if (v < INT32_MIN || v > INT32_MAX) {
    return err(AppError::database("Integer " + std::to_string(v) + " out of range at index: " +
                                  std::to_string(col) + ", name: " + column_name(st, col),
                                  ErrorKind::BadValue));
  }
  return static_cast<std::int32_t>(v);
}

std::string bytes_or_empty(const Statement& st, int col) {
  if (sqlite3_column_type(st.get(), col) != SQLITE_BLOB) return {};
  return std::string(raw_blob(st, col));
}

std::string message_body(const Statement& st, int col) {
  std::string out;
  message_body_into(st, col, out);
  return out;
}

void message_body_into(const Statement& st, int col, std::string& out) {
  switch (sqlite3_column_type(st.get(), col)) {
    case SQLITE_TEXT: return decode_content_into(out, StoredClass::Text, raw_text(st, col));
    case SQLITE_BLOB: return decode_content_into(out, StoredClass::Blob, raw_blob(st, col));
    // Clearing keeps the body of an earlier row from staying in a reused buffer.
    default: out.clear();
  }
}

std::int64_t count(const Statement& st, int col) {
  const std::int64_t v = int_or(st, col, 0);
  return v < 0 ? 0 : v;
}

StoredValue stored(const Statement& st, int col) {
  switch (sqlite3_column_type(st.get(), col)) {
    // Only the class is given for numbers; their value has to be read with int64 or real.
    case SQLITE_INTEGER: return {StoredClass::Integer, {}};
    case SQLITE_FLOAT: return {StoredClass::Real, {}};
    case SQLITE_TEXT: return {StoredClass::Text, raw_text(st, col)};
    case SQLITE_BLOB: return {StoredClass::Blob, raw_blob(st, col)};
    default: return {};
  }
}

std::optional<std::string_view> like_text(const Statement& st, int col) {
  switch (sqlite3_column_type(st.get(), col)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_BLOB:
      if (!like_matches_blobs()) return std::nullopt;
      return raw_blob(st, col);
    // An INTEGER 15 gives "15". This conversion is why the class is read first, in the switch.
    default: return raw_text(st, col);  // numbers come out as the text LIKE sees
  }
}

std::int64_t int64(const Statement& st, int col) { return sqlite3_column_int64(st.get(), col); }

double real(const Statement& st, int col) { return sqlite3_column_double(st.get(), col); }

}  // namespace column

Result<std::int64_t, AppError> query_int(const Connection& conn, std::string_view sql, std::int64_t fallback) {
  MORVANE_ASSIGN_OR_RETURN(auto st, prepare(conn, sql));
  switch (st.step()) {
    case Step::Row: return column::int_or(st, 0, fallback);
    case Step::Done: return err(AppError::database("query gave no row", ErrorKind::NotThere));
    case Step::Error: break;
  }
  return err(st.error());
}

}  // namespace morvane
