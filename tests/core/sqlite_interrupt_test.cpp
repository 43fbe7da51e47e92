#include "core/sqlite_interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/sql_fixture.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using testsupport::make_db;
using testsupport::TempDir;

// An InterruptScope stops the engine work of its own thread's connections:
// a long statement once the flag is set from inside it, the next step at
// once, and a wait for a lock; connections opened outside a scope run on.
TEST(Interrupt, StopsOnlyTheScopesOwnWork) {
  TempDir dir;
  const auto path = dir / "t.db";
  make_db(path, "CREATE TABLE t(x); INSERT INTO t VALUES (1)");
  const char* kLong = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000000) SELECT count(*) FROM n";

  std::atomic<bool> stop{false};
  auto outside = open(path, OpenMode::ReadOnlyQueryOnly);
  ASSERT_TRUE(outside.ok());
  {
    InterruptScope scope(stop);
    auto conn = open(path, OpenMode::ReadOnlyQueryOnly);
    ASSERT_TRUE(conn.ok());
    auto st = prepare(*conn, kLong);
    ASSERT_TRUE(st.ok());
    int ticks = 0;
    {
      // The flag is set from inside the statement, after a few signs of life.
      ProgressHandler tick(*conn, 1000, [&] {
        if (++ticks == 3) stop = true;
      });
      EXPECT_EQ(st->step(), Step::Error);
      EXPECT_EQ(st->error().text(), "数据处理错误: interrupted");
      EXPECT_TRUE(interrupt_requested());
    }
    EXPECT_LT(ticks, 10) << "stopped soon after the flag was set";

    // Set: the next statement fails before it runs.
    auto quick = prepare(*conn, "SELECT x FROM t");
    ASSERT_TRUE(quick.ok());
    EXPECT_EQ(quick->step(), Step::Error);

    // The connection opened outside the scope, and any on another thread, run on.
    auto other = prepare(*outside, "SELECT x FROM t");
    ASSERT_TRUE(other.ok());
    Step on_other_thread = Step::Error;
    std::thread([&] {
      auto conn = open(path, OpenMode::ReadOnlyQueryOnly);
      if (!conn.ok()) return;
      auto st = prepare(*conn, "SELECT x FROM t");
      if (st.ok()) on_other_thread = st->step();
    }).join();
    EXPECT_EQ(on_other_thread, Step::Row);

    // A wait for a writer's lock ends at once.
    auto writer = open(path, OpenMode::ReadWriteCreate);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(exec(*writer, "BEGIN EXCLUSIVE").ok());
    auto locked = open(path, OpenMode::ReadOnlyQueryOnly);
    ASSERT_TRUE(locked.ok());
    auto read = prepare(*locked, "SELECT x FROM t");  // the schema cannot be read yet
    EXPECT_TRUE(!read.ok() || read->step() == Step::Error);
    (void)exec(*writer, "COMMIT");
  }
  EXPECT_FALSE(interrupt_requested());
  auto st = prepare(*outside, "SELECT x FROM t");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->step(), Step::Row);
}

}  // namespace
}  // namespace morvane
