/*
 * Wraps SQLite in owning connections and statements whose failures come back as AppError values,
 * not exceptions. A caller opens a Connection through one of the open functions, prepares a
 * Statement, binds, steps, and reads the current row through the column helpers before the next
 * step, because their views point into the engine's memory. A thread-local interrupt flag, set by
 * InterruptScope, can end steps, long queries and lock waits; connections opened while a scope is
 * active get the engine hooks for this. The rest supports queries: a virtual table over an
 * in-memory rowid list, a row-counting SQL function, a value order matching the engine's, and
 * quoting helpers. A fault-injection build can also make a chosen open, prepare or step fail.
 */
#include "core/database.h"

#include <sqlite3.h>

#include <cmath>
#include <new>
#include <system_error>
#include <utility>

#include "core/platform.h"
#include "core/message_body.h"
#include "core/fault_injection.h"
#include "core/utf8.h"

#ifdef MORVANE_FAULT_INJECTION
#include <mutex>
#include <thread>
#endif

namespace morvane {

#ifdef MORVANE_FAULT_INJECTION
namespace fault_injection {
namespace {

// State below is protected by mutex.
std::mutex mutex;
// Only the thread that called start is counted, so engine calls of other threads neither shift the
// numbering nor receive the planned failure.
std::optional<std::thread::id> counting;
std::optional<Fault> planned;
Tally tally;

// The statement whose step was made to fail on this thread, and the code
// its error() reports.
thread_local sqlite3_stmt* failed_statement = nullptr;
thread_local int failed_code = 0;

}  // namespace

// Begins a fresh count on the calling thread. Without a fault the calls are only tallied, which
// tells how many places there are to fail.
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
  // The tally is raised before the comparison, so nth is 1-based: a fault with nth 3 on Call::Step
  // lets two steps through and fails the third. Counting goes on after it has fired, and as the
  // tally has then passed nth, it fires once per start.
  const std::lock_guard lock(mutex);
  if (counting != std::this_thread::get_id()) return 0;
  std::int64_t& n = call == Call::Open ? tally.opens : (call == Call::Prepare ? tally.prepares : tally.steps);
  ++n;
  if (!planned || planned->call != call || planned->nth != n) return 0;
  tally.fired = true;
  return planned->code;
}

}  // namespace fault_injection

namespace {

// Counts the call; returns the code it must fail with, or 0. A step that is
// made to fail is remembered so that its statement's error() reports it.
int injected(fault_injection::Call call, sqlite3_stmt* st = nullptr) {
  // Every new step on this thread forgets the earlier failure, otherwise a later real error of the
  // same statement would be reported with the injected code.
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

constexpr int kBusyTimeoutMs = 5000;
// Steps of the virtual machine between two looks at the interrupt flag.
constexpr int kInterruptCheckEvery = 4096;

// The flag of this thread's innermost InterruptScope.
thread_local const std::atomic<bool>* t_interrupt = nullptr;

// Milliseconds between two tries of a locked database inside an InterruptScope.
constexpr int kBusyStepMs = 5;

// A nonzero return makes the engine abandon the running statement with SQLITE_INTERRUPT. Once no
// scope is active this returns 0, so a connection that outlives its scope keeps working.
int check_interrupt(void*) { return interrupt_requested() ? 1 : 0; }

// The busy timeout, waited in short steps that end early when the call is
// asked to stop.
int wait_unless_interrupted(void*, int tries) {
  // The engine passes the number of earlier tries for the same lock, starting at 0. With 5000 ms
  // in steps of 5 ms it gives up after 1000 waits, about the plain timeout, and returning 0 lets
  // the call fail as busy.
  if (interrupt_requested() || tries >= kBusyTimeoutMs / kBusyStepMs) return 0;
  sqlite3_sleep(kBusyStepMs);
  return 1;
}

// Lets the statements of `db`, and its waits for a lock, stop when this
// thread's scope asks (or lets them run on when there is no scope).
void watch_interrupt(sqlite3* db) {
  // With no active scope the handlers already on the connection stay, so the plain busy timeout
  // remains in force.
  if (!db || !t_interrupt) return;
  sqlite3_progress_handler(db, kInterruptCheckEvery, &check_interrupt, nullptr);
  sqlite3_busy_handler(db, &wait_unless_interrupted, nullptr);
}

// The busy timeout of the connection defaults, in the form watch_interrupt
// gives it when a scope is active.
int set_busy_timeout(sqlite3* db) {
  // The order matters: a connection has a single busy handler and sqlite3_busy_timeout installs
  // its own, so the interruptible one must be set afterwards to replace it.
  const int rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  watch_interrupt(db);
  return rc;
}

// The connection's message is more specific but describes its latest call, so this must run
// straight after the failure. Without a connection only the general text of the code is available.
std::string engine_text(sqlite3* db, int rc) {
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

// A failed engine call as a database error: the engine's text and code.
AppError engine_error(sqlite3* db, int rc) { return AppError::database(engine_text(db, rc), rc); }

// A failure to open: the engine's text and result code.
struct OpenFailure {
  std::string text;
  int code = 0;
};

OpenFailure open_failure(sqlite3* db, int rc) { return {engine_text(db, rc), rc}; }

// Opens with `flags` and applies the connection defaults: extended result
// codes and the busy timeout.
Result<Connection, OpenFailure> open_with_defaults(const std::filesystem::path& path, int flags) {
  const std::string name = platform::path_to_utf8(path);
  // The engine takes a C string, so an embedded NUL would cut the name short and a different file
  // would be opened.
  if (name.find('\0') != std::string::npos) return err(OpenFailure{"invalid path: embedded NUL", SQLITE_CANTOPEN});
  if (const int rc = injected(Call::Open)) return err(open_failure(nullptr, rc));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  // Ownership is taken before the result is looked at, because the engine may hand out a handle
  // even when opening fails and that handle must be closed too. The failure text is copied out
  // before conn goes away.
  Connection conn(raw);
  // Extended result codes are not switched on yet, so rc holds just the primary code and the
  // detailed one has to be asked for.
  if (rc != SQLITE_OK) return err(open_failure(raw, raw != nullptr ? sqlite3_extended_errcode(raw) : rc));
  rc = sqlite3_extended_result_codes(raw, 1);
  if (rc != SQLITE_OK) return err(open_failure(raw, rc));
  rc = set_busy_timeout(raw);
  if (rc != SQLITE_OK) return err(open_failure(raw, rc));
  return conn;
}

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
  return name ? name : "";
}

AppError invalid_type(const Statement& st, int col) {
  return AppError::database("Invalid column type " +
                            std::string(class_name(sqlite3_column_type(st.get(), col))) +
                            " at index: " + std::to_string(col) + ", name: " + column_name(st, col));
}

// The text is fetched before its length, since fetching may convert the value and change its byte
// count. The view lasts until the statement is stepped, reset or finalized, or the column is
// converted again; NULL gives an empty view.
std::string_view raw_text(const Statement& st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), col));
  const int n = sqlite3_column_bytes(st.get(), col);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::string_view raw_blob(const Statement& st, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st.get(), col));
  const int n = sqlite3_column_bytes(st.get(), col);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

AppError invalid_utf8(const Statement& st, int col) {
  return AppError::database("Invalid UTF-8 text at index: " + std::to_string(col) + ", name: " + column_name(st, col));
}

// The engine does not check that stored text is UTF-8, so it is checked here before it is copied
// out.
Result<std::string, AppError> valid_text(const Statement& st, int col) {
  std::string_view t = raw_text(st, col);
  if (!is_valid_utf8(t)) return err(invalid_utf8(st, col));
  return std::string(t);
}

// The table-valued function rowid_list(?): an eponymous-only virtual table
// whose hidden column takes a pointer to a std::vector<std::int64_t> and
// whose one visible column lists its values in order.
constexpr const char* kRowidListPointer = "morvane_rowid_list";

// The base must stay the first member: the engine holds a pointer to it, and the callbacks cast
// that pointer back to the whole cursor.
struct RowidListCursor {
  sqlite3_vtab_cursor base;
  const std::vector<std::int64_t>* rowids = nullptr;
  std::size_t pos = 0;
};

int rowid_list_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  const int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(candidate_rowid INTEGER, candidate_list HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  // The engine's allocator does not clear memory, hence the assignment of an empty value below.
  // rowid_list_disconnect releases it with the matching sqlite3_free.
  auto* vtab = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (vtab == nullptr) return SQLITE_NOMEM;
  *vtab = sqlite3_vtab{};
  *out = vtab;
  return SQLITE_OK;
}

int rowid_list_disconnect(sqlite3_vtab* vtab) {
  sqlite3_free(vtab);
  return SQLITE_OK;
}

// Only a plan that is given the list is usable.
int rowid_list_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    // The argument of a table-valued function reaches the planner as an equality on the hidden
    // column, here column 1.
    if (c.iColumn == 1 && c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      // The argument is not yet known in this join order; SQLITE_CONSTRAINT rejects this plan
      // alone and lets the planner try another order.
      if (!c.usable) return SQLITE_CONSTRAINT;
      // An argvIndex of 1 delivers the list as argv[0] of rowid_list_filter. With omit the engine
      // is told not to test the equality again, which could not hold because rowid_list_column
      // returns NULL for the hidden column.
      info->aConstraintUsage[i].argvIndex = 1;
      info->aConstraintUsage[i].omit = 1;
      info->estimatedCost = 1;
      info->estimatedRows = 1000;
      return SQLITE_OK;
    }
  }
  return SQLITE_CONSTRAINT;
}

int rowid_list_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cursor = new (std::nothrow) RowidListCursor();
  if (cursor == nullptr) return SQLITE_NOMEM;
  *out = &cursor->base;
  return SQLITE_OK;
}

int rowid_list_close(sqlite3_vtab_cursor* cursor) {
  delete reinterpret_cast<RowidListCursor*>(cursor);
  return SQLITE_OK;
}

// Starts a scan, possibly many times on one cursor, so the position goes back to 0. An argument
// not bound under the name kRowidListPointer yields a null pointer, which rowid_list_eof treats as
// an empty list.
int rowid_list_filter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
  auto* cursor = reinterpret_cast<RowidListCursor*>(base);
  cursor->rowids = argc > 0 ? static_cast<const std::vector<std::int64_t>*>(
                                  sqlite3_value_pointer(argv[0], kRowidListPointer))
                            : nullptr;
  cursor->pos = 0;
  return SQLITE_OK;
}

int rowid_list_next(sqlite3_vtab_cursor* base) {
  ++reinterpret_cast<RowidListCursor*>(base)->pos;
  return SQLITE_OK;
}

int rowid_list_eof(sqlite3_vtab_cursor* base) {
  const auto* cursor = reinterpret_cast<RowidListCursor*>(base);
  return cursor->rowids == nullptr || cursor->pos >= cursor->rowids->size();
}

// The engine asks for columns only while rowid_list_eof is false, which keeps pos inside the list.
int rowid_list_column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int col) {
  const auto* cursor = reinterpret_cast<RowidListCursor*>(base);
  if (col == 0) sqlite3_result_int64(ctx, (*cursor->rowids)[cursor->pos]);
  else sqlite3_result_null(ctx);
  return SQLITE_OK;
}

// The row's own id is its position in the list, so it stays unique even when the list repeats a
// value.
int rowid_list_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(reinterpret_cast<RowidListCursor*>(base)->pos);
  return SQLITE_OK;
}

sqlite3_module rowid_list_module() {
  sqlite3_module m{};  // version 0; no xCreate: eponymous only, never stored in a schema
  m.xConnect = rowid_list_connect;
  m.xBestIndex = rowid_list_best_index;
  m.xDisconnect = rowid_list_disconnect;
  m.xOpen = rowid_list_open;
  m.xClose = rowid_list_close;
  m.xFilter = rowid_list_filter;
  m.xNext = rowid_list_next;
  m.xEof = rowid_list_eof;
  m.xColumn = rowid_list_column;
  m.xRowid = rowid_list_rowid;
  return m;
}

// The engine keeps the address of this module after registration, so it must have static storage.
const sqlite3_module kRowidListModule = rowid_list_module();

// Whether this engine's LIKE compares BLOB values as text.
bool like_matches_blobs() {
  static const bool matches = sqlite3_compileoption_used("SQLITE_LIKE_DOESNT_MATCH_BLOBS") == 0;
  return matches;
}

}  // namespace

// Scopes nest: each remembers the flag it replaces and puts it back at its end, so they must end
// in reverse order on the thread that made them. The flag is held by address and must outlive the
// scope.
InterruptScope::InterruptScope(const std::atomic<bool>& flag) : outer_(t_interrupt) { t_interrupt = &flag; }

InterruptScope::~InterruptScope() { t_interrupt = outer_; }

// Relaxed order is enough because the flag is a bare signal and no other data is read on the
// strength of it.
bool interrupt_requested() { return t_interrupt && t_interrupt->load(std::memory_order_relaxed); }

Connection::Connection(sqlite3* db) : db_(db) { watch_interrupt(db_); }

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The close_v2 form defers the real close until the remaining statements are finalized, so a
    // Statement may be destroyed after its Connection.
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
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

// SQLITE_TRANSIENT makes the engine copy the bytes, so value may go away after the call. A view
// with a null data pointer binds NULL, not an empty string.
Status<AppError> Statement::bind_text(int index, std::string_view value) {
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

// Nothing is copied: the vector must stay alive and unchanged until the statement is reset or
// finalized. The pointer name must be the one rowid_list_filter asks for, or the list reads as
// empty.
Status<AppError> Statement::bind_rowid_list(int index, const std::vector<std::int64_t>& rowids) {
  int rc = sqlite3_bind_pointer(st_, index, const_cast<std::vector<std::int64_t>*>(&rowids), kRowidListPointer,
                                nullptr);
  if (rc != SQLITE_OK) return err(engine_error(db_, rc));
  return Unit{};
}

// Steps once and leaves the statement ready for new bindings, whatever the outcome. A returned row
// counts as success and is dropped. The error is built before reset so that no later engine call
// can alter it.
Status<AppError> Statement::run() {
  const int failed = injected(Call::Step, st_);
  const int rc = failed != 0 ? failed : sqlite3_step(st_);
  Status<AppError> out = Unit{};
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) out = err(error());
  reset();
  return out;
}

// Resetting alone would keep the old bindings, so they are cleared as well; a parameter not bound
// again is then NULL instead of a value from the last run.
void Statement::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

// The counter covers the statement's runs so far, since the final 0 reads it without clearing it.
bool Statement::has_sorted() const { return st_ && sqlite3_stmt_status(st_, SQLITE_STMTSTATUS_SORT, 0) > 0; }

Step Statement::step() {
  // The flag is checked here too because the progress hook runs only every 4096 instructions, and
  // a connection opened outside any scope has no such hook.
  if (interrupt_requested()) return Step::Error;
  if (injected(Call::Step, st_) != 0) return Step::Error;
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return Step::Error;
}

AppError Statement::error() const {
  // The interrupt comes first because step may have stopped without calling the engine, whose last
  // message would then concern something else. An injected failure is likewise unknown to the
  // connection and takes its text from the code alone.
  if (interrupt_requested()) return AppError::database("interrupted", SQLITE_INTERRUPT);
  if (const int rc = injected_failure(st_)) return engine_error(nullptr, rc);
  if (db_ == nullptr) return AppError::database("no connection");
  return AppError::database(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

Result<Connection, AppError> open_readonly(const std::filesystem::path& path) {
  auto conn = open_with_defaults(path, SQLITE_OPEN_READONLY);
  if (!conn) return err(AppError::message("打开数据库失败: " + conn.error().text, conn.error().code));
  sqlite3* db = conn->get();
  int rc = set_busy_timeout(db);
  if (rc != SQLITE_OK) return err(AppError::message("设置 busy_timeout 失败: " + engine_text(db, rc), rc));
  rc = sqlite3_exec(db, "PRAGMA query_only = ON", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return err(AppError::message(engine_text(db, rc), rc));
  return std::move(conn).value();
}

Result<Connection, AppError> open_message_store(const std::filesystem::path& message_all_path) {
  std::error_code ec;
  // The check gives a missing file its own message. An error while checking also makes exists
  // return false and is reported the same way.
  if (!std::filesystem::exists(message_all_path, ec)) {
    return err(AppError::message("message_all.db 不存在: " + platform::display_path(message_all_path)));
  }
  // SQLITE_OPEN_NOMUTEX drops the connection's own lock, so one connection must not be used by two
  // threads at the same time.
  auto conn = open_with_defaults(message_all_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn) return err(AppError::message("打开 message_all.db 失败: " + conn.error().text, conn.error().code));
  (void)set_busy_timeout(conn->get());
  return std::move(conn).value();
}

Result<Connection, AppError> open_plain_readonly(const std::filesystem::path& path) {
  auto conn = open_with_defaults(path, SQLITE_OPEN_READONLY);
  if (!conn) return err(AppError::database(conn.error().text, conn.error().code));
  return std::move(conn).value();
}

Result<Connection, AppError> open_readwrite(const std::filesystem::path& path) {
  auto conn = open_with_defaults(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                           SQLITE_OPEN_NOMUTEX);
  if (!conn) return err(AppError::database(conn.error().text, conn.error().code));
  return std::move(conn).value();
}

// Unlike open_readwrite, this does not create the file: a missing one fails with SQLITE_CANTOPEN,
// which is_store_failure does not count as a store failure.
Result<Connection, AppError> open_existing_readwrite(const std::filesystem::path& path) {
  auto conn = open_with_defaults(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return err(AppError::database(conn.error().text, conn.error().code));
  return std::move(conn).value();
}

bool is_store_failure(const AppError& e) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 & 0xff
  // is 10, SQLITE_IOERR, so it counts as a failure. Busy, corrupt and interrupted results count as
  // well; an error carrying code 0 does not.
  switch (e.code & 0xff) {
    case SQLITE_OK:
    case SQLITE_ERROR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB: return false;
    default: return true;
  }
}

Result<Statement, AppError> prepare(const Connection& conn, std::string_view sql) {
  if (const int rc = injected(Call::Prepare)) return err(engine_error(nullptr, rc));
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return err(engine_error(conn.get(), rc));
  }
  return Statement(conn.get(), st);
}

Status<AppError> exec(const Connection& conn, std::string_view sql) {
  if (const int rc = injected(Call::Prepare)) return err(engine_error(nullptr, rc));
  // sqlite3_exec needs a terminated string, which a string_view does not promise. It runs every
  // statement in the text and stops at the first failure.
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(conn.get(), text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Unit{};
  std::string detail = msg ? msg : engine_text(conn.get(), rc);
  sqlite3_free(msg);
  return err(AppError::database(std::move(detail), rc));
}

namespace {

// Returning 1 lets the call stand as a true term in a WHERE clause, where it counts the rows that
// reach it without filtering them.
void count_row(sqlite3_context* call, int /*argc*/, sqlite3_value** /*argv*/) {
  ++*static_cast<std::int64_t*>(sqlite3_user_data(call));
  sqlite3_result_int(call, 1);
}

}  // namespace

Status<AppError> add_row_counter(const Connection& conn, const char* name, std::int64_t& counter) {
  // The function is not declared deterministic, so the engine may not fold it into one call per
  // query. SQLITE_DIRECTONLY keeps it out of views and triggers. The counter's address is stored,
  // so it must outlive every use of the function on this connection.
  const int rc = sqlite3_create_function_v2(conn.get(), name, 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, &counter, count_row,
                                            nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return err(engine_error(conn.get(), rc));
  return Unit{};
}

ProgressHandler::ProgressHandler(const Connection& conn, int instructions, std::function<void()> tick)
    : db_(conn.get()), tick_(std::move(tick)) {
  // A connection has one progress handler, so this displaces the interrupt check, which call
  // therefore performs itself. The engine keeps the address of this object, so it must stay in
  // place until destroyed. An empty tick installs nothing.
  if (db_ && tick_) sqlite3_progress_handler(db_, instructions, &ProgressHandler::call, this);
}

ProgressHandler::~ProgressHandler() {
  if (db_ && tick_) {
    // The handler is removed before tick_ is destroyed, then the interrupt check is put back if a
    // scope is active.
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    watch_interrupt(db_);
  }
}

int ProgressHandler::call(void* self) {
  // Nothing may unwind through the engine's frames.
  try {
    static_cast<ProgressHandler*>(self)->tick_();
  } catch (...) {
  }
  return check_interrupt(nullptr);
}

// A plain BEGIN takes no lock; the first read fixes the snapshot that later reads share until the
// COMMIT. A failed BEGIN is kept in begun_ for the caller to inspect.
ReadTransaction::ReadTransaction(const Connection& conn) : conn_(conn), begun_(exec(conn, "BEGIN")) {}

ReadTransaction::~ReadTransaction() {
  // A read-only transaction has nothing to lose if ending it fails.
  if (open()) (void)exec(conn_, "COMMIT");
}

Status<AppError> register_rowid_list(const Connection& conn) {
  const int rc = sqlite3_create_module_v2(conn.get(), "rowid_list", &kRowidListModule, nullptr, nullptr);
  if (rc != SQLITE_OK) return err(engine_error(conn.get(), rc));
  return Unit{};
}

namespace column {

Result<std::string, AppError> text_required(const Statement& st, int col) {
  if (sqlite3_column_type(st.get(), col) != SQLITE_TEXT) return err(invalid_type(st, col));
  return valid_text(st, col);
}

Result<std::optional<std::string>, AppError> text_nullable(const Statement& st, int col) {
  auto t = text_view_nullable(st, col);
  if (!t) return err(t.error());
  if (!t->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**t));
}

// NULL is an empty optional and not an error, while any other non-text value or broken UTF-8 is
// one. The view is valid just for the current row; text_nullable makes the copy that outlasts it.
Result<std::optional<std::string_view>, AppError> text_view_nullable(const Statement& st, int col) {
  const int type = sqlite3_column_type(st.get(), col);
  if (type == SQLITE_NULL) return std::optional<std::string_view>();
  if (type != SQLITE_TEXT) return err(invalid_type(st, col));
  const std::string_view t = raw_text(st, col);
  if (!is_valid_utf8(t)) return err(invalid_utf8(st, col));
  return std::optional<std::string_view>(t);
}

// The lenient reader: NULL, numbers, blobs and invalid UTF-8 all become "", so a caller cannot
// tell them from stored empty text.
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

std::int64_t int_or(const Statement& st, int col, std::int64_t fallback) {
  if (sqlite3_column_type(st.get(), col) != SQLITE_INTEGER) return fallback;
  return sqlite3_column_int64(st.get(), col);
}

Result<std::int32_t, AppError> int32_required(const Statement& st, int col) {
  auto v = int_required(st, col);
  if (!v) return err(v.error());
  // The value is read at full width first, so 2147483648 is reported as out of range instead of
  // wrapping to a negative number.
  if (*v < INT32_MIN || *v > INT32_MAX) {
    return err(AppError::database("Integer " + std::to_string(*v) + " out of range at index: " +
                                  std::to_string(col) + ", name: " + column_name(st, col)));
  }
  return static_cast<std::int32_t>(*v);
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

// Writes into the caller's string so that a loop over rows can reuse its buffer. Numbers and NULL
// clear it, otherwise the previous row's body would remain.
void message_body_into(const Statement& st, int col, std::string& out) {
  switch (sqlite3_column_type(st.get(), col)) {
    case SQLITE_TEXT: return decode_content_into(out, StoredClass::Text, raw_text(st, col));
    case SQLITE_BLOB: return decode_content_into(out, StoredClass::Blob, raw_blob(st, col));
    default: out.clear();
  }
}

std::int64_t count(const Statement& st, int col) {
  const std::int64_t v = int_or(st, col, 0);
  return v < 0 ? 0 : v;
}

// The bytes are views into the current row and are not checked as UTF-8; value makes the owning
// copy.
StoredValue stored(const Statement& st, int col) {
  switch (sqlite3_column_type(st.get(), col)) {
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
    // Reading a number as text converts the column in place, and its reported type is not
    // dependable afterwards, so other readers of this column should run first.
    default: return raw_text(st, col);  // numbers come out as the text LIKE sees
  }
}

std::int64_t int64(const Statement& st, int col) { return sqlite3_column_int64(st.get(), col); }

SqlValue value(const Statement& st, int col) {
  const StoredValue raw = stored(st, col);
  SqlValue v;
  v.kind = raw.cls;
  if (raw.cls == StoredClass::Integer) v.integer = sqlite3_column_int64(st.get(), col);
  else if (raw.cls == StoredClass::Real) v.real = sqlite3_column_double(st.get(), col);
  else v.bytes = std::string(raw.bytes);
  return v;
}

}  // namespace column

namespace {

// Integer against real, exactly (no rounding of the integer to a double).
// A NaN is below every number, as the engine takes it for NULL.
int compare_integer_real(std::int64_t i, double r) {
  if (std::isnan(r)) return 1;
  // The two bounds are -2^63 and 2^63. Reals outside them are settled here, because converting
  // them to int64 below would be undefined.
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  // The fraction is cut off and the integers compared. For 9007199254740993 against
  // 9007199254740992.0 this gives 1, where rounding the integer to a double would make them equal.
  const auto y = static_cast<std::int64_t>(r);
  if (i != y) return i < y ? -1 : 1;
  // The whole parts agree, so only the fraction can decide: 3 against 3.5 gives -1, and -3 against
  // -3.5 gives 1.
  const auto s = static_cast<double>(i);
  return s < r ? -1 : (s > r ? 1 : 0);
}

int rank(StoredClass c) {
  switch (c) {
    case StoredClass::Null: return 0;
    case StoredClass::Integer:
    case StoredClass::Real: return 1;
    case StoredClass::Text: return 2;
    case StoredClass::Blob: return 3;
  }
  return 0;
}

}  // namespace

// Follows the engine's sort order: NULL, then numbers, then text, then blobs. Integers and reals
// share a rank and compare by value; text and blobs compare byte by byte as unsigned values, with
// a prefix before the longer string.
int compare_values(const SqlValue& a, const SqlValue& b) {
  const int ra = rank(a.kind);
  const int rb = rank(b.kind);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0: return 0;
    case 1:
      if (a.kind == StoredClass::Integer && b.kind == StoredClass::Integer) {
        return a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
      }
      if (a.kind == StoredClass::Real && b.kind == StoredClass::Real) {
        // Two NaNs are equal and a single one sorts first: a NaN against 1.0 gives 0 - 1 = -1.
        // Plain comparisons would call NaN equal to every number and break the ordering.
        if (std::isnan(a.real) || std::isnan(b.real)) return std::isnan(b.real) - std::isnan(a.real);
        return a.real < b.real ? -1 : (a.real > b.real ? 1 : 0);
      }
      if (a.kind == StoredClass::Integer) return compare_integer_real(a.integer, b.real);
      return -compare_integer_real(b.integer, a.real);
    default: return a.bytes.compare(b.bytes) < 0 ? -1 : (a.bytes == b.bytes ? 0 : 1);
  }
}

// A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier early.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Makes text match literally inside a LIKE pattern: 50%_a becomes 50\%\_a. The query must say
// ESCAPE '\', as the engine has no escape character by default.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace morvane
