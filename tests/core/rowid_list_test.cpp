#include "core/rowid_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/sqlite_columns.h"

namespace morvane {
namespace {

// The bound list is visited in its own order, each rowid once per entry,
// and a statement that does not hand the list over cannot be planned.
TEST(RowidList, VisitsTheBoundRowsInListOrder) {
  auto conn = open(":memory:", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(exec(*conn, "CREATE TABLE t(x); INSERT INTO t VALUES ('a'), ('b'), ('c'), ('d')").ok());
  ASSERT_TRUE(register_rowid_list(*conn).ok());

  auto st = prepare(*conn, "SELECT t.x FROM rowid_list(?) AS l CROSS JOIN t ON t.rowid = l.candidate_rowid");
  ASSERT_TRUE(st.ok()) << st.error().text();
  const std::vector<std::int64_t> rowids = {3, 1, 9, 3};
  ASSERT_TRUE(bind_rowid_list(*st, 1, rowids).ok());
  std::string seen;
  while (st->step() == Step::Row) seen += column::text_or_empty(*st, 0);
  EXPECT_EQ(seen, "cac");

  EXPECT_FALSE(prepare(*conn, "SELECT candidate_rowid FROM rowid_list").ok());
}

}  // namespace
}  // namespace morvane
