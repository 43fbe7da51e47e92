/*
 * Runs the SQLite layer on real databases and pins down what callers rely on: engine options,
 * error texts and kinds per open mode, and behaviour around locks. The file-based tests each work
 * in a TempDir of their own, build a database there or leave it missing, then go through open,
 * prepare, exec and step. Failures come back as results, so ok() is checked before a value or an
 * error is used. The lock tests put two connections on one file: one holds a transaction open, the
 * other shows what that looks like from outside.
 */
#include "core/sqlite_connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/sqlite_columns.h"
#include "support/sql_fixture.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

// Answers that depend on how the engine was compiled (Debian's library on
// Linux, the amalgamation on Windows) come out the same on both.
TEST(Engine, CompiledWithTheOptionsAnswersDependOn) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Returns the first column of the first row as text. A statement that fails to prepare or gives
  // no row yields "error" and an SQL NULL yields "NULL", so a missing engine feature shows up as a
  // plain mismatch.
  auto scalar = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string out = "error";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      out = text ? text : "NULL";
    }
    // SQLite owns the column text and frees it with the statement, so it has been copied into out
    // before this call.
    sqlite3_finalize(st);
    return out;
  };
  // LIKE never matches a BLOB, so compressed bodies are never search hits.
  EXPECT_EQ(scalar("SELECT x'616263' LIKE 'abc', 'abc' LIKE 'abc'"), "0");
  // The bytes 61 62 63 are "abc"; once cast to TEXT they match, so it is the BLOB type and not the
  // content that keeps LIKE away.
  EXPECT_EQ(scalar("SELECT CAST(x'616263' AS TEXT) LIKE '%b%'"), "1");
  // Full-text search tables, math functions and many bound parameters are there.
  EXPECT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body)", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(scalar("SELECT floor(2.5)"), "2.0");
  // A new limit of -1 changes nothing and returns the current one.
  EXPECT_GE(sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1), 250000);
  sqlite3_close(db);
}

using testsupport::make_db;
using testsupport::TempDir;

// One missing path, several open modes: the text in front of the engine's message depends on the
// mode, while the kind is NotThere wherever it is checked.
TEST(DatabaseOpen, ErrorTexts) {
  TempDir dir;
  const auto missing = dir / "nothing.db";

  auto ro = open(missing, OpenMode::ReadOnlyQueryOnly);
  ASSERT_FALSE(ro.ok());
  EXPECT_EQ(ro.error().shown, AppError::Shown::Message);
  EXPECT_EQ(ro.error().text(), "打开数据库失败: unable to open database file");
  EXPECT_EQ(ro.error().kind, ErrorKind::NotThere);

  // This mode names the file and gives its full path instead of the engine's message, so the
  // expected text is built from the temporary directory.
  auto store = open(dir / "message_all.db", OpenMode::MessageStore);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().text(), "message_all.db 不存在: " + (dir / "message_all.db").string());
  EXPECT_EQ(store.error().kind, ErrorKind::NotThere);

  auto plain = open(missing, OpenMode::ReadOnly);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().shown, AppError::Shown::Database);
  EXPECT_EQ(plain.error().text(), "数据处理错误: unable to open database file");
  EXPECT_EQ(plain.error().kind, ErrorKind::NotThere);

  // The read-write open of a store the server only maintains fails the same way.
  auto existing = open(missing, OpenMode::ReadWriteExisting);
  ASSERT_FALSE(existing.ok());
  EXPECT_EQ(existing.error().text(), "数据处理错误: unable to open database file");
  // A file that is not there does not count as a store failure; a busy one does, as the next test
  // shows.
  EXPECT_FALSE(is_store_failure(existing.error()));

  // None of these opens creates the file.
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(dir / "message_all.db"));
}

// The kind of an engine failure comes from its result code, whatever the
// text is shown behind.
TEST(DatabaseOpen, KindsOfEngineFailures) {
  TempDir dir;
  ASSERT_TRUE(testsupport::write_file(dir / "junk.db", std::string(4096, 'x')));
  auto junk = open(dir / "junk.db", OpenMode::ReadOnly);
  // Opening succeeds because SQLite does not read the file until it needs the schema. The junk is
  // noticed only by the prepare below.
  ASSERT_TRUE(junk.ok());
  auto read = prepare(*junk, "SELECT * FROM sqlite_master");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, ErrorKind::NotThere);
  EXPECT_FALSE(is_store_failure(read.error()));

  make_db(dir / "locked.db", "CREATE TABLE t(x)");
  auto writer = open(dir / "locked.db", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(exec(*writer, "PRAGMA busy_timeout = 0; BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)").ok());
  auto other = open(dir / "locked.db", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(other.ok());
  // With no busy timeout the insert below fails at once. Waiting would be pointless, as the lock
  // is held by this same thread, which commits only afterwards.
  ASSERT_TRUE(exec(*other, "PRAGMA busy_timeout = 0").ok());
  auto busy = exec(*other, "INSERT INTO t VALUES (2)");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind, ErrorKind::Busy);
  EXPECT_TRUE(is_store_failure(busy.error()));
  (void)exec(*writer, "COMMIT");

  // The lock is gone after the commit, so the failure here is about the table and not about a busy
  // file.
  auto missing_table = prepare(*other, "SELECT * FROM absent");
  ASSERT_FALSE(missing_table.ok());
  EXPECT_EQ(missing_table.error().kind, ErrorKind::NotThere);
  EXPECT_EQ(missing_table.error().text(), "数据处理错误: no such table: absent");
}

TEST(DatabaseOpen, MessageStoreThatCannotBeOpened) {
  TempDir dir;
  // A directory under the store's name exists but cannot be opened as a database, which leads to a
  // different text from the one for a missing store.
  std::filesystem::create_directory(dir / "message_all.db");
  auto store = open(dir / "message_all.db", OpenMode::MessageStore);
  ASSERT_FALSE(store.ok());
  // rfind with position 0 only tests the start of the text; what follows the prefix is left open
  // and printed on failure.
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
      {"ReadOnlyQueryOnly", [&] { return open(dir / "message_all.db", OpenMode::ReadOnlyQueryOnly); }, 1},
      {"MessageStore", [&] { return open(dir / "message_all.db", OpenMode::MessageStore); }, 0},
      {"ReadOnly", [&] { return open(dir / "message_all.db", OpenMode::ReadOnly); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = c.open();
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto st = prepare(*conn, "PRAGMA query_only");
    ASSERT_TRUE(st.ok());
    ASSERT_EQ(st->step(), Step::Row);
    // The fallback of -1 differs from both expected settings, so an unreadable value cannot pass
    // for 0 or 1.
    EXPECT_EQ(column::int_or(*st, 0, -1), c.query_only);
    // Read-only either way: no write gets through.
    EXPECT_FALSE(exec(*conn, "INSERT INTO t VALUES (1)").ok());
  }
}

TEST(DatabaseOpen, ReadWaitsForAWriterThatReleasesItsLock) {
  TempDir dir;
  using Open = std::function<Result<Connection, AppError>(const std::filesystem::path&)>;
  struct Case {
    const char* name;
    Open open;
  } cases[] = {
      {"ReadOnlyQueryOnly", [](const auto& p) { return open(p, OpenMode::ReadOnlyQueryOnly); }},
      {"MessageStore", [](const auto& p) { return open(p, OpenMode::MessageStore); }},
      {"ReadOnly", [](const auto& p) { return open(p, OpenMode::ReadOnly); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".db");
    make_db(path, "CREATE TABLE t(x); INSERT INTO t VALUES (41)");
    auto writer = open(path, OpenMode::ReadWriteCreate);
    ASSERT_TRUE(writer.ok());
    // The new value 42 becomes visible only with the commit. Reading 42 at the end therefore
    // proves that the reader waited and did not see the old 41.
    ASSERT_TRUE(exec(*writer, "BEGIN EXCLUSIVE; UPDATE t SET x = x + 1").ok());
    std::atomic<bool> released{false};
    std::thread holder([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Set before the commit: a reader let in by the commit must find the flag already true. Set
      // after it, a fast reader could still see false.
      released = true;
      (void)exec(*writer, "COMMIT");
    });
    auto conn = c.open(path);
    Step step = Step::Error;
    std::optional<Statement> st;
    // Plain ifs instead of ASSERT until the thread is joined. An early return would destroy a
    // joinable std::thread, which ends the whole process.
    if (conn.ok()) {
      auto prepared = prepare(*conn, "SELECT x FROM t");
      if (prepared.ok()) {
        st = std::move(prepared).value();
        step = st->step();
      }
    }
    // Sampled before the join, since after it the flag is true in any case and would prove
    // nothing.
    const bool was_released = released;
    holder.join();
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    ASSERT_TRUE(st.has_value());
    ASSERT_EQ(step, Step::Row) << st->error().text();
    EXPECT_TRUE(was_released);
    EXPECT_EQ(column::int_or(*st, 0, 0), 42);
  }
}

// Another connection's transaction that writes shows through the store's
// file handle while it lasts, in rollback-journal mode only.
TEST(StoreFiles, WriteLockShowsAWriteUnderWay) {
  TempDir dir;
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    const auto path = dir / (std::string(mode) + ".db");
    // WAL mode is stored in the database file, so the connections opened below take it over.
    make_db(path, std::string("PRAGMA journal_mode = ") + mode + "; CREATE TABLE t(x)");
    auto writer = open(path, OpenMode::ReadWriteExisting);
    auto reader = open(path, OpenMode::MessageStore);
    ASSERT_TRUE(writer.ok() && reader.ok());
    auto locked = [&] {
      auto l = store_write_locked(*reader);
      EXPECT_TRUE(l.ok());
      return l && *l;
    };
    EXPECT_FALSE(locked());
    // IMMEDIATE takes the write lock at the start of the transaction without shutting out readers.
    ASSERT_TRUE(exec(*writer, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)").ok());
    // In WAL mode SQLite keeps its write lock in the shared-memory file beside the database, so
    // the database file's own handle shows nothing.
    EXPECT_EQ(locked(), std::string(mode) == "DELETE");
    ASSERT_TRUE(exec(*writer, "COMMIT").ok());
    EXPECT_FALSE(locked());
  }
}

}  // namespace
}  // namespace morvane
