/*
 * Exercises the SQLite layer, mostly on real files in a temporary directory: column conversions,
 * the differences between the open functions, interruption, LIKE escaping and the ordering of
 * stored values. A typical test builds a file with make_db, reopens it through the function under
 * test, then prepares, steps and reads a column, which needs a step that returned Step::Row. The
 * show overloads and read_all flatten conversion results into strings so that one table can state
 * them. The engine test uses the raw C API instead, and the escaping and comparison tests need no
 * database.
 */
#include "core/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "history/history_writer.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

// Answers that depend on how the engine was compiled (Debian's library on
// Linux, the amalgamation on Windows) come out the same on both.
TEST(Engine, CompiledWithTheOptionsAnswersDependOn) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Gives the first column of the first row as text, "NULL" for an SQL NULL and "error" when
  // preparing or stepping fails, so a feature the engine lacks shows up as a readable mismatch.
  auto scalar = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string out = "error";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      // The text must be copied into a string here, because SQLite's pointer is no longer valid
      // once the statement is finalized.
      out = text ? text : "NULL";
    }
    sqlite3_finalize(st);
    return out;
  };
  // LIKE never matches a BLOB, so compressed bodies are never search hits.
  EXPECT_EQ(scalar("SELECT x'616263' LIKE 'abc', 'abc' LIKE 'abc'"), "0");
  // The same three bytes match once they are cast to text, so it is the storage class and not the
  // content that keeps a BLOB out of LIKE.
  EXPECT_EQ(scalar("SELECT CAST(x'616263' AS TEXT) LIKE '%b%'"), "1");
  // Full-text search tables, math functions and many bound parameters are there.
  EXPECT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body)", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(scalar("SELECT floor(2.5)"), "2.0");
  // A negative new limit makes sqlite3_limit report the current one without changing it.
  EXPECT_GE(sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1), 250000);
  sqlite3_close(db);
}

using testsupport::TempDir;

// Writes two upper-case digits per byte, high half first, so 0xB5 becomes "B5". The result fits
// between the quotes of an SQL X'...' literal.
std::string hex(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned: with a signed char, bytes from 0x80 up would shift to negative values and
  // index before the table.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

// Creates a database file at `path` and runs `sql` on it.
void make_db(const std::filesystem::path& path, const std::string& sql) {
  auto conn = open_readwrite(path);
  // A failed ASSERT leaves only this helper, not the test that called it. The test then goes on
  // with a missing or half-built file, so callers still check their own open.
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_TRUE(exec(*conn, sql.c_str()).ok()) << conn->last_error();
}

// What each conversion rule makes of one stored value: the value, "absent"
// for an absent optional, or "error".
struct Outcomes {
  // The order of these members matters: read_all and the table of cases both fill the struct by
  // position, and since all members are strings, a swap would still compile.
  std::string text_required, text_nullable, text_or_empty;
  std::string int_required, int_nullable, int_or, int32_required;
  std::string bytes_or_empty, message_body, count;
};

// Used for rules whose result is a plain value. The constexpr branch is needed because
// std::to_string does not take a std::string.
template <class T>
std::string show(const Result<T, AppError>& r) {
  if (!r) return "error";
  if constexpr (std::is_same_v<T, std::string>) return *r;
  else return std::to_string(*r);
}

// For a Result holding an optional both overloads fit, and this one is chosen as the more
// specialised. It keeps a NULL ("absent") apart from a refused value ("error").
template <class T>
std::string show(const Result<std::optional<T>, AppError>& r) {
  if (!r) return "error";
  if (!r->has_value()) return "absent";
  if constexpr (std::is_same_v<T, std::string>) return **r;
  else return std::to_string(**r);
}

// Applies every rule to column 0 of the same row, one after the other, so a rule must not change
// what the next one sees. The fallback 7 given to int_or is not among the stored values, so a 7 in
// the result means the fallback was used.
Outcomes read_all(const Statement& st) {
  return Outcomes{show(column::text_required(st, 0)),
                  show(column::text_nullable(st, 0)),
                  column::text_or_empty(st, 0),
                  show(column::int_required(st, 0)),
                  show(column::int_nullable(st, 0)),
                  std::to_string(column::int_or(st, 0, 7)),
                  show(column::int32_required(st, 0)),
                  column::bytes_or_empty(st, 0),
                  column::message_body(st, 0),
                  std::to_string(column::count(st, 0))};
}

TEST(DatabaseConversion, EachRuleOnEachStorageClass) {
  TempDir dir;
  make_db(dir / "v.db", "CREATE TABLE t(x)");
  auto conn = open_plain_readonly(dir / "v.db");
  ASSERT_TRUE(conn.ok());

  // Builds a BLOB literal holding a compressed body, which message_body must unpack and
  // bytes_or_empty must return still compressed.
  const std::string frame = "X'" + hex(history::zstd_frame("压缩的正文")) + "'";
  struct Case {
    // Rules are strict about storage class: '12' is text and never an integer, and 42 is never
    // text. 2147483648 is 2^31, one too large for int32_required, while -2147483648 still fits.
    // The count rule turns negatives and non-integers into 0. For text with the stray byte FF the
    // text rules refuse the value or give an empty string, whereas message_body puts U+FFFD in its
    // place.
    std::string literal;
    Outcomes expected;
  } cases[] = {
      // literal: text_req, text_null, text_def, int_req, int_null, int_or(7), int32, bytes, body, count
      {"NULL", {"error", "absent", "", "error", "absent", "7", "error", "", "", "0"}},
      {"42", {"error", "error", "", "42", "42", "42", "42", "", "", "42"}},
      {"-5", {"error", "error", "", "-5", "-5", "-5", "-5", "", "", "0"}},
      {"2147483648", {"error", "error", "", "2147483648", "2147483648", "2147483648", "error", "", "", "2147483648"}},
      {"-2147483648", {"error", "error", "", "-2147483648", "-2147483648", "-2147483648", "-2147483648", "", "", "0"}},
      {"1.5", {"error", "error", "", "error", "error", "7", "error", "", "", "0"}},
      {"'abc'", {"abc", "abc", "abc", "error", "error", "7", "error", "", "abc", "0"}},
      {"'12'", {"12", "12", "12", "error", "error", "7", "error", "", "12", "0"}},
      {"CAST(X'61FF' AS TEXT)", {"error", "error", "", "error", "error", "7", "error", "", "a\xEF\xBF\xBD", "0"}},
      {"X'0102'", {"error", "error", "", "error", "error", "7", "error", std::string("\x01\x02"), std::string("\x01\x02"), "0"}},
      {frame, {"error", "error", "", "error", "error", "7", "error", history::zstd_frame("压缩的正文"), "压缩的正文", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    // A literal in a SELECT has no column affinity, so the value keeps the class it was written
    // with. Stored in a typed column, '12' could have turned into an integer.
    auto st = prepare(*conn, "SELECT " + c.literal + " AS v");
    ASSERT_TRUE(st.ok()) << st.error().text();
    ASSERT_EQ(st->step(), Step::Row);
    const Outcomes got = read_all(*st);
    EXPECT_EQ(got.text_required, c.expected.text_required);
    EXPECT_EQ(got.text_nullable, c.expected.text_nullable);
    EXPECT_EQ(got.text_or_empty, c.expected.text_or_empty);
    EXPECT_EQ(got.int_required, c.expected.int_required);
    EXPECT_EQ(got.int_nullable, c.expected.int_nullable);
    EXPECT_EQ(got.int_or, c.expected.int_or);
    EXPECT_EQ(got.int32_required, c.expected.int32_required);
    EXPECT_EQ(got.bytes_or_empty, c.expected.bytes_or_empty);
    EXPECT_EQ(got.message_body, c.expected.message_body);
    EXPECT_EQ(got.count, c.expected.count);
  }
}

// A conversion error has to lead to the faulty column, so its text carries the index, the column
// name and the class found.
TEST(DatabaseConversion, ErrorNamesIndexColumnAndClass) {
  TempDir dir;
  make_db(dir / "v.db", "CREATE TABLE t(x)");
  auto conn = open_plain_readonly(dir / "v.db");
  ASSERT_TRUE(conn.ok());
  auto st = prepare(*conn, "SELECT 1 AS first, 'x' AS remark");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->step(), Step::Row);
  // Column indexes start at 0, so this is the text column remark, the second of the row.
  auto v = column::int_required(*st, 1);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind, AppError::Kind::Database);
  const std::string text = v.error().text();
  EXPECT_EQ(text.rfind("数据处理错误: ", 0), 0u) << text;
  EXPECT_NE(text.find("1"), std::string::npos) << text;
  EXPECT_NE(text.find("remark"), std::string::npos) << text;
  EXPECT_NE(text.find("Text"), std::string::npos) << text;
}

// The same engine failure is reported in different ways: open_readonly gives a Message with its
// own prefix, open_plain_readonly a Database error with the general one. open_message_store has a
// separate text with the path for a file that is absent.
TEST(DatabaseOpen, ErrorTexts) {
  TempDir dir;
  const auto missing = dir / "nothing.db";

  auto ro = open_readonly(missing);
  ASSERT_FALSE(ro.ok());
  EXPECT_EQ(ro.error().kind, AppError::Kind::Message);
  EXPECT_EQ(ro.error().text(), "打开数据库失败: unable to open database file");

  auto store = open_message_store(dir / "message_all.db");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().text(), "message_all.db 不存在: " + (dir / "message_all.db").string());

  auto plain = open_plain_readonly(missing);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind, AppError::Kind::Database);
  EXPECT_EQ(plain.error().text(), "数据处理错误: unable to open database file");

  // The read-write open of a store the server only maintains fails the same way.
  auto existing = open_existing_readwrite(missing);
  ASSERT_FALSE(existing.ok());
  EXPECT_EQ(existing.error().text(), "数据处理错误: unable to open database file");
  // A file that cannot be opened does not count as a store failure, so callers that test for one
  // must handle this error separately.
  EXPECT_FALSE(is_store_failure(existing.error()));

  // None of these opens creates the file.
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(dir / "message_all.db"));
}

TEST(DatabaseOpen, MessageStoreThatCannotBeOpened) {
  TempDir dir;
  // A directory under that name exists, so the check for an absent file passes and the open itself
  // has to fail. That leads to the second error text of open_message_store.
  std::filesystem::create_directory(dir / "message_all.db");
  auto store = open_message_store(dir / "message_all.db");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().text().rfind("打开 message_all.db 失败: ", 0), 0u) << store.error().text();
}

TEST(DatabaseOpen, OnlyTheMetadataOpenSetsQueryOnly) {
  TempDir dir;
  make_db(dir / "message_all.db", "CREATE TABLE t(x)");
  struct Case {
    const char* name;
    std::function<Result<Connection, AppError>()> open;
    std::int64_t query_only;
  } cases[] = {
      {"open_readonly", [&] { return open_readonly(dir / "message_all.db"); }, 1},
      {"open_message_store", [&] { return open_message_store(dir / "message_all.db"); }, 0},
      {"open_plain_readonly", [&] { return open_plain_readonly(dir / "message_all.db"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = c.open();
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto st = prepare(*conn, "PRAGMA query_only");
    ASSERT_TRUE(st.ok());
    ASSERT_EQ(st->step(), Step::Row);
    EXPECT_EQ(column::int_or(*st, 0, -1), c.query_only);
    // Read-only either way: no write gets through.
    EXPECT_FALSE(exec(*conn, "INSERT INTO t VALUES (1)").ok());
  }
}

// A reader that meets a lock must wait for it instead of failing as busy. Another thread holds the
// writer's transaction for about a second while the main thread opens, prepares and steps, and any
// of these may be where the wait happens.
TEST(DatabaseOpen, ReadWaitsForAWriterThatReleasesItsLock) {
  TempDir dir;
  using Open = std::function<Result<Connection, AppError>(const std::filesystem::path&)>;
  struct Case {
    const char* name;
    Open open;
  } cases[] = {
      {"open_readonly", [](const auto& p) { return open_readonly(p); }},
      {"open_message_store", [](const auto& p) { return open_message_store(p); }},
      {"open_plain_readonly", [](const auto& p) { return open_plain_readonly(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each open function gets its own file, so the 41 it starts from has not been raised by an
    // earlier case.
    const auto path = dir / (std::string(c.name) + ".db");
    make_db(path, "CREATE TABLE t(x); INSERT INTO t VALUES (41)");
    auto writer = open_readwrite(path);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(exec(*writer, "BEGIN EXCLUSIVE; UPDATE t SET x = x + 1").ok());
    std::atomic<bool> released{false};
    std::thread holder([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Set before the COMMIT: a reader let through by the commit is then bound to find the flag
      // true. The other way round, it could read the row before the flag was set.
      released = true;
      (void)exec(*writer, "COMMIT");
    });
    auto conn = c.open(path);
    // The outcome is only recorded here and asserted after the join. An ASSERT that returned while
    // the thread was still joinable would destroy it in that state, which ends the whole process.
    Step step = Step::Error;
    std::optional<Statement> st;
    if (conn.ok()) {
      auto prepared = prepare(*conn, "SELECT x FROM t");
      if (prepared.ok()) {
        st = std::move(prepared).value();
        step = st->step();
      }
    }
    // Has to be read before the join, after which the flag is true whether or not the reader
    // waited.
    const bool was_released = released;
    holder.join();
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    ASSERT_TRUE(st.has_value());
    ASSERT_EQ(step, Step::Row) << st->error().text();
    EXPECT_TRUE(was_released);
    // 42 is 41 + 1, so the row was read after the writer's update was committed.
    EXPECT_EQ(column::int_or(*st, 0, 0), 42);
  }
}

// An InterruptScope stops the engine work of its own thread's connections:
// a long statement once the flag is set from inside it, the next step at
// once, and a wait for a lock; connections opened outside a scope run on.
TEST(Interrupt, StopsOnlyTheScopesOwnWork) {
  TempDir dir;
  const auto path = dir / "t.db";
  make_db(path, "CREATE TABLE t(x); INSERT INTO t VALUES (1)");
  // Counts 100 million generated rows, which keeps the engine busy far longer than the test needs
  // without any stored data.
  const char* kLong = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000000) SELECT count(*) FROM n";

  std::atomic<bool> stop{false};
  // Opened before the scope exists, so that it stays outside it although it belongs to the same
  // thread.
  auto outside = open_readonly(path);
  ASSERT_TRUE(outside.ok());
  {
    InterruptScope scope(stop);
    auto conn = open_readonly(path);
    ASSERT_TRUE(conn.ok());
    auto st = prepare(*conn, kLong);
    ASSERT_TRUE(st.ok());
    int ticks = 0;
    {
      // The flag is set from inside the statement, after a few signs of life.
      ProgressHandler tick(*conn, 1000, [&] {
        // The third call sets the flag while step() below is still running, so the statement has
        // to notice it midway and not just at its start.
        if (++ticks == 3) stop = true;
      });
      EXPECT_EQ(st->step(), Step::Error);
      EXPECT_EQ(st->error().text(), "数据处理错误: interrupted");
      EXPECT_TRUE(interrupt_requested());
    }
    // The flag is set at tick 3. The bound leaves room for a few more calls, while a count that
    // ran to its end would produce far more.
    EXPECT_LT(ticks, 10) << "stopped soon after the flag was set";

    // Set: the next statement fails before it runs.
    auto quick = prepare(*conn, "SELECT x FROM t");
    ASSERT_TRUE(quick.ok());
    EXPECT_EQ(quick->step(), Step::Error);

    // The connection opened outside the scope, and any on another thread, run on.
    auto other = prepare(*outside, "SELECT x FROM t");
    ASSERT_TRUE(other.ok());
    Step on_other_thread = Step::Error;
    // Joined at once, so on_other_thread is read only after the thread has written it. If the open
    // or the prepare fails, it stays Step::Error and the check after the join fails.
    std::thread([&] {
      auto conn = open_readonly(path);
      if (!conn.ok()) return;
      auto st = prepare(*conn, "SELECT x FROM t");
      if (st.ok()) on_other_thread = st->step();
    }).join();
    EXPECT_EQ(on_other_thread, Step::Row);

    // A wait for a writer's lock ends at once.
    auto writer = open_readwrite(path);
    ASSERT_TRUE(writer.ok());
    // The flag is already set at this point, yet this read-write connection must still get its
    // lock, or there would be nothing for the reader below to wait for.
    ASSERT_TRUE(exec(*writer, "BEGIN EXCLUSIVE").ok());
    auto locked = open_readonly(path);
    ASSERT_TRUE(locked.ok());
    auto read = prepare(*locked, "SELECT x FROM t");  // the schema cannot be read yet
    // Preparing may fail already because it has to read the schema, or the step fails later.
    // Either is accepted; what must not happen is a row.
    EXPECT_TRUE(!read.ok() || read->step() == Step::Error);
    (void)exec(*writer, "COMMIT");
  }
  // The variable stop is still true here. The answer is false because the scope has ended, so a
  // request lasts only as long as its InterruptScope.
  EXPECT_FALSE(interrupt_requested());
  auto st = prepare(*outside, "SELECT x FROM t");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->step(), Step::Row);
}

// The backslash is itself escaped, or it would act on the character after it: a%b_c\d becomes
// a\%b\_c\\d. SQLite's LIKE has no escape character by default, so a query using the result must
// name the backslash in an ESCAPE clause.
TEST(DatabaseLike, EscapesBackslashPercentAndUnderscore) {
  EXPECT_EQ(escape_like("a%b_c\\d"), "a\\%b\\_c\\\\d");
  EXPECT_EQ(escape_like("百分之百"), "百分之百");
}

// Integers against reals exactly, and a NaN (which the engine takes for
// NULL) below every number, never converted to an integer.
TEST(CompareValues, NumbersByExactValueAndNaNBelowThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // These builders fill only the member that belongs to the class and leave the other number at 0.
  auto integer = [](std::int64_t v) { return SqlValue{StoredClass::Integer, v, 0, {}}; };
  auto real = [](double v) { return SqlValue{StoredClass::Real, 0, v, {}}; };
  struct Case {
    SqlValue a;
    SqlValue b;
    // Below zero when a sorts before b. INT64_MAX against 2^63 must give -1, though converting the
    // integer to a double would make them equal; INT64_MIN is exactly -2^63, hence 0. Two NaNs
    // compare as equal, which keeps the order consistent for sorting.
    int expected;
  } cases[] = {
      {integer(INT64_MAX), real(9223372036854775807.0), -1},  // the double is 2^63
      {integer(INT64_MIN), real(-9223372036854775808.0), 0},
      {integer(3), real(2.5), 1},
      {integer(-3), real(-2.5), -1},
      {integer(2), real(2.0), 0},
      {integer(0), real(nan), 1},
      {integer(INT64_MIN), real(nan), 1},
      {real(nan), integer(0), -1},
      {real(nan), real(-1e308), -1},
      {real(1.0), real(nan), 1},
      {real(nan), real(nan), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_values(c.a, c.b), c.expected) << c.a.integer << " " << c.a.real << " " << c.b.real;
  }
}

}  // namespace
}  // namespace morvane
