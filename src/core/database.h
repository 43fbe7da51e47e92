// SQLite access under the store's fixed conventions: read-only connections
// with extended result codes and a 5-second busy timeout, statements built
// from fixed SQL and bound parameters only, and the column conversion rules.
// Handles are owned by small RAII types; nothing here knows about tools.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/message_body.h"
#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace morvane {

// An open connection; closed when destroyed.
class Connection {
 public:
  Connection() = default;
  // Takes `db`; while an InterruptScope lives on this thread, also makes its
  // statements stop once the scope's flag is set.
  explicit Connection(sqlite3* db);
  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }
  // The engine's text for the last failure on this connection.
  std::string last_error() const;
  // The rowid of the last row this connection inserted.
  std::int64_t last_insert_rowid() const;

 private:
  sqlite3* db_ = nullptr;
};

enum class Step { Row, Done, Error };

// One stored value, for code that must group or order values the way the
// engine does.
struct SqlValue {
  StoredClass kind = StoredClass::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // the text or blob
};

// The engine's order of values under the binary collation: NULL first, then
// integers and reals by exact numeric value (a NaN below every number), then
// text, then blobs, each by bytes. Negative, zero or positive, like memcmp.
int compare_values(const SqlValue& a, const SqlValue& b);

// A prepared statement; finalised when destroyed.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* get() const { return st_; }

  // Binding is 1-based, as in SQLite. Each returns an error with the engine's text.
  Status<AppError> bind_text(int index, std::string_view value);
  Status<AppError> bind_int64(int index, std::int64_t value);
  Status<AppError> bind_blob(int index, std::string_view value);
  Status<AppError> bind_null(int index);
  // Binds `rowids` as the argument of rowid_list(?) (see register_rowid_list);
  // the vector must outlive every step of the statement.
  Status<AppError> bind_rowid_list(int index, const std::vector<std::int64_t>& rowids);
  // Binds the current value of column `col` of `from`, whatever its storage class.
  Status<AppError> bind_column(int index, const Statement& from, int col);

  // Advances to the next row. On Step::Error, error() holds the engine's text
  // and code: callers fail with it, never take it for the end of the rows.
  Step step();
  AppError error() const;
  // Makes the statement ready to run again, with every parameter unbound.
  void reset();
  // Whether running the statement has sorted rows: then every row that passes
  // its condition has been read, whatever its LIMIT lets through.
  bool has_sorted() const;
  // Steps once (a statement that returns no rows), then resets it for the next use.
  Status<AppError> run();

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// A read transaction held while the object lives: the statements run in it
// see one moment of the database. open() is false when BEGIN failed, and
// begun() then holds the engine's error.
class ReadTransaction {
 public:
  explicit ReadTransaction(const Connection& conn);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  bool open() const { return begun_.ok(); }
  const Status<AppError>& begun() const { return begun_; }

 private:
  const Connection& conn_;
  Status<AppError> begun_;
};

// Stops the engine work of one thread on request: while a scope lives, every
// connection that its thread opens checks `flag` every few thousand steps of
// the engine's virtual machine and fails the running statement with
// SQLITE_INTERRUPT once it is set, and Statement::step() fails at once (error
// "interrupted"). Connections of other threads, and those opened outside a
// scope, never stop. Scopes nest; the innermost one counts.
class InterruptScope {
 public:
  explicit InterruptScope(const std::atomic<bool>& flag);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  const std::atomic<bool>* outer_;
};

// Whether the flag of this thread's innermost InterruptScope is set: work
// that is stopping should keep nothing it has built.
bool interrupt_requested();

// While it lives, calls `tick` after about every `instructions` steps of the
// engine's virtual machine in any statement run on `conn`: a sign of life
// from inside one long statement, whose rows may come only at its end. The
// statement goes on unless an InterruptScope stops it. Must be destroyed
// before `conn` is closed.
class ProgressHandler {
 public:
  ProgressHandler(const Connection& conn, int instructions, std::function<void()> tick);
  ~ProgressHandler();
  ProgressHandler(const ProgressHandler&) = delete;
  ProgressHandler& operator=(const ProgressHandler&) = delete;

 private:
  static int call(void* self);

  sqlite3* db_;
  std::function<void()> tick_;
};

// Opens `path` read-only with the connection defaults. Errors are message kind:
// "打开数据库失败: …", "设置 busy_timeout 失败: …", or the query_only pragma's text.
[[nodiscard]] Result<Connection, AppError> open_readonly(const std::filesystem::path& path);

// Opens message_all.db read-only. Errors are message kind:
// "message_all.db 不存在: <path>" or "打开 message_all.db 失败: …".
[[nodiscard]] Result<Connection, AppError> open_message_store(const std::filesystem::path& message_all_path);

// Plain read-only open with the connection defaults; errors are database kind.
[[nodiscard]] Result<Connection, AppError> open_plain_readonly(const std::filesystem::path& path);

// Opens `path` read-write (create, URI names, no mutex) with the connection
// defaults; for files the server keeps for itself.
[[nodiscard]] Result<Connection, AppError> open_readwrite(const std::filesystem::path& path);

// Opens an existing `path` read-write (URI names, no mutex, never creating
// it) with the connection defaults; for the one synced store whose schema the
// server maintains. A missing file fails with SQLITE_CANTOPEN, database kind.
[[nodiscard]] Result<Connection, AppError> open_existing_readwrite(const std::filesystem::path& path);

// Whether the engine could not read the store as it is: damaged, locked,
// unreadable, or out of memory (any engine code but SQLITE_ERROR,
// SQLITE_CANTOPEN and SQLITE_NOTADB, which say that what was asked for is not
// there or failed on its own values). Code that reads a missing table or file
// as empty still fails with such an error.
bool is_store_failure(const AppError& e);

// Prepares fixed SQL text; the error is database kind with the engine's text.
[[nodiscard]] Result<Statement, AppError> prepare(const Connection& conn, std::string_view sql);

// Runs fixed SQL text of one or more statements without parameters or rows
// (pragmas, transactions, schema); the error is database kind.
[[nodiscard]] Status<AppError> exec(const Connection& conn, std::string_view sql);

// Adds to `conn` the SQL function `name`() that adds one to `counter` each
// time it runs and returns 1. It is not deterministic, so the engine calls it
// for every row that reaches it, and only statements can call it, never the
// database's own schema. `counter` must outlive the connection.
[[nodiscard]] Status<AppError> add_row_counter(const Connection& conn, const char* name, std::int64_t& counter);

// Makes the table-valued function rowid_list(?) available on `conn`: one
// column, candidate_rowid, listing a vector bound with bind_rowid_list in
// its order. Used as the outer side of a CROSS JOIN so that a statement
// visits only those rows of a table, each by its rowid.
[[nodiscard]] Status<AppError> register_rowid_list(const Connection& conn);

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
// The value whole, for grouping and ordering values the way the engine does.
SqlValue value(const Statement& st, int col);

}  // namespace column

// `name` in double quotes with inner quotes doubled: a table name as an SQL identifier.
std::string quote_identifier(std::string_view name);

// Escapes backslash, "%" and "_" with a backslash, for LIKE ... ESCAPE '\'.
std::string escape_like(std::string_view text);

}  // namespace morvane
