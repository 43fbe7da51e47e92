#include "core/sqlite_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/fault_injection.h"
#include "core/platform.h"
#include "core/sqlite_interrupt.h"

#ifdef MORVANE_FAULT_INJECTION
#include <mutex>
#include <optional>
#include <thread>
#endif

namespace morvane {

#ifdef MORVANE_FAULT_INJECTION
namespace fault_injection {
namespace {

// State below is protected by mutex.
std::mutex mutex;
// The thread whose calls are counted; empty before start and after stop.
std::optional<std::thread::id> counting;
std::optional<Fault> planned;
// Keeps its figures after stop, until the next start sets them back to zero.
Tally tally;

// The statement whose step was made to fail on this thread, and the code
// its error() reports.
thread_local sqlite3_stmt* failed_statement = nullptr;
// Has a meaning only while failed_statement is set.
thread_local int failed_code = 0;

}  // namespace

// Counts the calling thread from here on. A second start replaces the thread, the plan and the
// tally of the first.
void start(std::optional<Fault> fault) {
  const std::lock_guard lock(mutex);
  counting = std::this_thread::get_id();
  planned = fault;
  tally = Tally{};
}

Tally stop() {
  const std::lock_guard lock(mutex);
  counting.reset();
  planned.reset();
  return tally;
}

// Counts one call of `call` on this thread; returns the code it must fail with, or 0.
int take(Call call) {
  const std::lock_guard lock(mutex);
  // An empty optional equals no thread id, so calls outside start and stop, or on other threads,
  // go through uncounted.
  if (counting != std::this_thread::get_id()) return 0;
  std::int64_t& n = call == Call::Open ? tally.opens : (call == Call::Prepare ? tally.prepares : tally.steps);
  ++n;
  // The counter was raised first, so nth starts at 1: a plan for Prepare with nth 3 fails the
  // third prepare after start, and the fourth goes through again.
  if (!planned || planned->call != call || planned->nth != n) return 0;
  tally.fired = true;
  return planned->code;
}

}  // namespace fault_injection

namespace {

// Counts the call; returns the code it must fail with, or 0. A step that is
// made to fail is remembered so that its statement's error() reports it.
int injected(fault_injection::Call call, sqlite3_stmt* st = nullptr) {
  // Each new step forgets the earlier failure, even one of another statement; otherwise error()
  // could report an old code for a later, real failure.
  if (call == fault_injection::Call::Step) fault_injection::failed_statement = nullptr;
  const int rc = fault_injection::take(call);
  if (rc != 0 && st != nullptr) {
    fault_injection::failed_statement = st;
    fault_injection::failed_code = rc;
  }
  return rc;
}

// The code of the injected failure of the last step of `st`, or 0.
int injected_failure(const sqlite3_stmt* st) {
  // The null test matters because failed_statement is null when nothing was made to fail, and a
  // null statement would match it.
  return st != nullptr && st == fault_injection::failed_statement ? fault_injection::failed_code : 0;
}

}  // namespace
#endif

namespace {

#ifndef MORVANE_FAULT_INJECTION
// The server runs every engine call as it is.
constexpr int injected(fault_injection::Call, sqlite3_stmt* = nullptr) { return 0; }
constexpr int injected_failure(const sqlite3_stmt*) { return 0; }
#endif
using fault_injection::Call;

// Without a handle the text is the general one for the code. Callers pass null when the connection
// itself has recorded no such error.
std::string engine_text(sqlite3* db, int rc) {
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

// A failure to open: the engine's text and result code, shown behind the
// database prefix unless the caller words it.
AppError open_failure(sqlite3* db, int rc) { return AppError::database(engine_text(db, rc), rc); }

// Opens with `flags` and applies the connection defaults: extended result
// codes and the busy timeout.
Result<Connection, AppError> open_with_defaults(const std::filesystem::path& path, int flags) {
  const std::string name = platform::path_to_utf8(path);
  if (name.find('\0') != std::string::npos) {
    return err(AppError::database("invalid path: embedded NUL", SQLITE_CANTOPEN));
  }
  if (const int rc = injected(Call::Open)) return err(open_failure(nullptr, rc));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Connection conn(raw);
  if (rc != SQLITE_OK) return err(open_failure(raw, raw != nullptr ? sqlite3_extended_errcode(raw) : rc));
  rc = sqlite3_extended_result_codes(raw, 1);
  if (rc != SQLITE_OK) return err(open_failure(raw, rc));
  rc = set_busy_timeout(raw);
  if (rc != SQLITE_OK) return err(open_failure(raw, rc));
  return conn;
}

Result<Connection, AppError> open_query_only(const std::filesystem::path& path) {
  auto conn = open_with_defaults(path, SQLITE_OPEN_READONLY);
  if (!conn) return err(AppError::message("打开数据库失败: " + conn.error().detail, conn.error().code));
  sqlite3* db = conn->get();
  int rc = set_busy_timeout(db);
  if (rc != SQLITE_OK) return err(AppError::message("设置 busy_timeout 失败: " + engine_text(db, rc), rc));
  rc = sqlite3_exec(db, "PRAGMA query_only = ON", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return err(AppError::message(engine_text(db, rc), rc));
  return std::move(conn).value();
}

Result<Connection, AppError> open_message_store(const std::filesystem::path& message_all_path) {
  std::error_code ec;
  if (!std::filesystem::exists(message_all_path, ec)) {
    return err(
        AppError::message("message_all.db 不存在: " + platform::display_path(message_all_path), ErrorKind::NotThere));
  }
  auto conn = open_with_defaults(message_all_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn) return err(AppError::message("打开 message_all.db 失败: " + conn.error().detail, conn.error().code));
  (void)set_busy_timeout(conn->get());
  return std::move(conn).value();
}

}  // namespace

AppError engine_error(sqlite3* db, int rc) { return AppError::database(engine_text(db, rc), rc); }

Connection::Connection(sqlite3* db) : db_(db) { watch_interrupt(db_); }

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    // The source gives up the handle, so that only one object closes it.
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  // sqlite3_close_v2 puts off the real closing until the last statement is finalized, so a
  // Statement may be destroyed after its Connection.
  if (db_) sqlite3_close_v2(db_);
}

std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

std::int64_t Connection::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

Status<AppError> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes the engine copy the bytes, so the view may end before the step. A view
  // whose data pointer is null binds NULL, not an empty text; bind_blob does the same.
  int rc = sqlite3_bind_text64(st_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return err(engine_error(db_, rc));
  return Unit{};
}

Status<AppError> Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(st_, index, value);
  if (rc != SQLITE_OK) return err(engine_error(db_, rc));
  return Unit{};
}

Status<AppError> Statement::bind_blob(int index, std::string_view value) {
  int rc = sqlite3_bind_blob64(st_, index, value.data(), value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return err(engine_error(db_, rc));
  return Unit{};
}

// Passes the value on with its storage class and no conversion of ours. The source statement must
// be on a row.
Status<AppError> Statement::bind_column(int index, const Statement& from, int col) {
  int rc = sqlite3_bind_value(st_, index, sqlite3_column_value(from.st_, col));
  if (rc != SQLITE_OK) return err(engine_error(db_, rc));
  return Unit{};
}

Status<AppError> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(st_, index);
  if (rc != SQLITE_OK) return err(engine_error(db_, rc));
  return Unit{};
}

// Takes a single step: a row counts as success and is dropped. The statement is reset on success
// and failure alike, ready for new bindings.
Status<AppError> Statement::run() {
  const int failed = injected(Call::Step, st_);
  const int rc = failed != 0 ? failed : sqlite3_step(st_);
  Status<AppError> out = Unit{};
  // The error is taken before reset makes further engine calls.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) out = err(error());
  reset();
  return out;
}

// Clearing sets every parameter to NULL, so values of an earlier run cannot slip into the next
// one; all have to be bound again. Column views taken from the statement end here.
void Statement::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

// The final 0 leaves the counter as it is, so this covers all runs of the statement so far.
bool Statement::has_sorted() const { return st_ && sqlite3_stmt_status(st_, SQLITE_STMTSTATUS_SORT, 0) > 0; }

Step Statement::step() {
  // Looked at before each step, which lets a long read end between two rows.
  if (interrupt_requested()) return Step::Error;
  if (injected(Call::Step, st_) != 0) return Step::Error;
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return Step::Error;
}

AppError Statement::error() const {
  // Comes first because step may have returned without calling the engine, and the connection's
  // last error would then belong to some older call. The injected failure is tested next for the
  // same reason.
  if (interrupt_requested()) return AppError::database("interrupted", SQLITE_INTERRUPT);
  if (const int rc = injected_failure(st_)) return engine_error(nullptr, rc);
  if (db_ == nullptr) return AppError::database("no connection", SQLITE_MISUSE);
  return AppError::database(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

Result<Connection, AppError> open(const std::filesystem::path& path, OpenMode mode) {
  switch (mode) {
    case OpenMode::ReadOnly: return open_with_defaults(path, SQLITE_OPEN_READONLY);
    case OpenMode::ReadOnlyQueryOnly: return open_query_only(path);
    case OpenMode::MessageStore: return open_message_store(path);
    case OpenMode::ReadWriteCreate:
      return open_with_defaults(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    case OpenMode::ReadWriteExisting:
      return open_with_defaults(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  }
  return err(AppError::database("unknown open mode", SQLITE_MISUSE));
}

Result<Statement, AppError> prepare(const Connection& conn, std::string_view sql) {
  if (const int rc = injected(Call::Prepare)) return err(engine_error(nullptr, rc));
  sqlite3_stmt* st = nullptr;
  // The length is passed, so the text needs no terminating NUL. Only its first statement is
  // compiled; the null tail pointer means that whatever follows is not reported.
  int rc = sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return err(engine_error(conn.get(), rc));
  }
  return Statement(conn.get(), st);
}

namespace {

Status<AppError> exec_on(sqlite3* db, std::string_view sql) {
  if (const int rc = injected(Call::Prepare)) return err(engine_error(nullptr, rc));
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Unit{};
  std::string detail = msg ? msg : engine_text(db, rc);
  sqlite3_free(msg);
  return err(AppError::database(std::move(detail), rc));
}

}  // namespace

Status<AppError> exec(const Connection& conn, std::string_view sql) { return exec_on(conn.get(), sql); }

Transaction::Transaction(const Connection& conn, Mode mode)
    : db_(conn.get()), mode_(mode), begun_(exec_on(db_, mode == Mode::Read ? "BEGIN" : "BEGIN IMMEDIATE")) {
  if (!begun_) db_ = nullptr;
}

Transaction::Transaction(Transaction&& o) noexcept : db_(o.db_), mode_(o.mode_), begun_(std::move(o.begun_)) {
  o.db_ = nullptr;
}

Transaction::~Transaction() {
  // A read has nothing to lose if ending it fails; a write not committed is undone.
  if (db_ != nullptr) (void)exec_on(db_, mode_ == Mode::Read ? "COMMIT" : "ROLLBACK");
}

Status<AppError> Transaction::commit() {
  if (db_ == nullptr) return begun_.ok() ? Status<AppError>(Unit{}) : begun_;
  MORVANE_TRY(exec_on(db_, "COMMIT"));
  db_ = nullptr;
  return Unit{};
}

// Reads through the engine's own file handle. Opening the file a second time would be risky on
// POSIX systems, where closing any descriptor of a file drops the process's locks on it. Returns
// the number of bytes put in `out`, 0 when there is nothing at that offset.
Result<std::size_t, AppError> read_store_file(const Connection& conn, StoreFile file, std::int64_t offset, char* out,
                                              std::size_t size) {
  sqlite3_file* handle = nullptr;
  const int op = file == StoreFile::Database ? SQLITE_FCNTL_FILE_POINTER : SQLITE_FCNTL_JOURNAL_POINTER;
  int rc = sqlite3_file_control(conn.get(), "main", op, &handle);
  if (rc != SQLITE_OK) return err(engine_error(conn.get(), rc));
  // Null methods mean that the file is not open, as when there is no journal.
  if (handle == nullptr || handle->pMethods == nullptr || offset < 0) return std::size_t{0};
  sqlite3_int64 total = 0;
  rc = handle->pMethods->xFileSize(handle, &total);
  // Direct calls to the file methods leave no error on the connection, so the text is made from
  // the code alone.
  if (rc != SQLITE_OK) return err(engine_error(nullptr, rc));
  if (offset >= total) return std::size_t{0};
  // The cap of 1 << 30 keeps the count within the int that xRead takes. With size 4096, offset
  // 8192 and a file of 10000 bytes, n is 1808.
  const auto n = static_cast<std::size_t>(
      std::min<sqlite3_int64>(static_cast<sqlite3_int64>(std::min<std::size_t>(size, 1u << 30)), total - offset));
  rc = handle->pMethods->xRead(handle, out, static_cast<int>(n), offset);
  // A short read fills the rest with zeros: the file shrank since its size was read.
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return err(engine_error(nullptr, rc));
  return n;
}

Result<bool, AppError> store_write_locked(const Connection& conn) {
  sqlite3_file* handle = nullptr;
  int rc = sqlite3_file_control(conn.get(), "main", SQLITE_FCNTL_FILE_POINTER, &handle);
  if (rc != SQLITE_OK) return err(engine_error(conn.get(), rc));
  if (handle == nullptr || handle->pMethods == nullptr) return false;
  int locked = 0;
  rc = handle->pMethods->xCheckReservedLock(handle, &locked);
  if (rc != SQLITE_OK) return err(engine_error(nullptr, rc));
  return locked != 0;
}

}  // namespace morvane
