// The owning SQLite wrappers under the store's fixed conventions: a
// connection opened in one of a few named modes (each with extended result
// codes and a 5-second busy timeout), prepared statements stepped until
// "done" or "error", and transactions. SQL is fixed text with bound
// parameters only. Column conversion lives in core/sqlite_columns.h, the
// interrupt and progress machinery in core/sqlite_interrupt.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_error.h"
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
  sqlite3* connection() const { return db_; }

  // Binding is 1-based, as in SQLite. Each returns an error with the engine's text.
  Status<AppError> bind_text(int index, std::string_view value);
  Status<AppError> bind_int64(int index, std::int64_t value);
  Status<AppError> bind_blob(int index, std::string_view value);
  Status<AppError> bind_null(int index);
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

// A transaction held while the object lives, begun when it is made. A read
// (BEGIN) lets the statements run in it see one moment of the database and
// ends with COMMIT when the object goes, since a read has nothing to lose; a
// write (BEGIN IMMEDIATE) is rolled back unless commit() made it last.
// open() is false when BEGIN failed, and begun() then holds the engine's
// error. It ends on the connection it began on even when moved, so that an
// object that owns both can be moved too.
class Transaction {
 public:
  enum class Mode { Read, Write };
  explicit Transaction(const Connection& conn, Mode mode = Mode::Read);
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  bool open() const { return db_ != nullptr; }
  const Status<AppError>& begun() const { return begun_; }
  // Ends the transaction with COMMIT; the error of BEGIN when it never began.
  [[nodiscard]] Status<AppError> commit();

 private:
  sqlite3* db_ = nullptr;  // while the transaction is open
  Mode mode_;
  Status<AppError> begun_;
};

// How open() opens a file. Every mode applies the connection defaults first
// (extended result codes, the 5-second busy timeout); a failure there fails
// the open. The modes differ in flags, in what they do after that, and in
// how a failure reads.
enum class OpenMode {
  // Read-only. A failure is the engine's error, shown behind the database
  // prefix. For the address book, the account's databases and the index.
  ReadOnly,
  // Read-only, the busy timeout set once more and the pragma query_only on,
  // for files another program owns and keeps writing (chat_meta.db). A
  // failure is a complete text: "打开数据库失败: …", "设置 busy_timeout 失败:
  // …", or the pragma's own text.
  ReadOnlyQueryOnly,
  // Read-only without the connection's mutex, for message_all.db: a missing
  // file fails before the engine is asked ("message_all.db 不存在: <path>"),
  // a failing open reads "打开 message_all.db 失败: …", and the busy timeout
  // is set once more, its failure ignored.
  MessageStore,
  // Read-write without the connection's mutex, creating the file and taking
  // URI names, for files the server keeps for itself and for tests. A
  // failure is the engine's error.
  ReadWriteCreate,
  // Read-write without the connection's mutex and with URI names, never
  // creating the file, for the one synced store whose schema the server
  // maintains. A missing file fails with SQLITE_CANTOPEN, the engine's error.
  ReadWriteExisting,
};

// Opens `path` in `mode` (see OpenMode for the errors of each).
[[nodiscard]] Result<Connection, AppError> open(const std::filesystem::path& path, OpenMode mode);

// A failed engine call on `db` (or on no connection) as an error: the
// engine's text and the result code `rc`, shown behind the database prefix.
AppError engine_error(sqlite3* db, int rc);

// Prepares fixed SQL text; the error is the engine's, database prefix.
[[nodiscard]] Result<Statement, AppError> prepare(const Connection& conn, std::string_view sql);

// Runs fixed SQL text of one or more statements without parameters or rows
// (pragmas, transactions, schema); the error is the engine's, database prefix.
[[nodiscard]] Status<AppError> exec(const Connection& conn, std::string_view sql);

// The files behind a connection's main database, as SQLite has them open.
enum class StoreFile {
  Database,
  Log,  // the WAL in WAL mode (open once the connection has read), else the rollback journal
};

// Reads up to `size` bytes at `offset` of `file` into `out` through the
// connection's own file handle, so that no descriptor of the file is opened
// or closed beside SQLite's (on POSIX systems closing one drops every lock
// the process holds on the file). The number of bytes read: fewer at the end
// of the file, none when the connection does not have the file open.
[[nodiscard]] Result<std::size_t, AppError> read_store_file(const Connection& conn, StoreFile file,
                                                            std::int64_t offset, char* out, std::size_t size);

// Whether a connection of any process holds the write lock of the
// connection's main database in rollback-journal mode (a transaction that
// writes is under way and commits soon), asked through SQLite's own file
// handle. False in WAL mode, whose writers take another lock.
[[nodiscard]] Result<bool, AppError> store_write_locked(const Connection& conn);

}  // namespace morvane
