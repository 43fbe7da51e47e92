/*
 * Opens or creates the file and runs the statements in one call; a failed ASSERT leaves only this
 * function, so the calling test goes on.
 */
#include "support/sql_fixture.h"

#include <gtest/gtest.h>

#include "core/sqlite_connection.h"

namespace morvane::testsupport {

void make_db(const std::filesystem::path& path, const std::string& sql) {
  auto conn = open(path, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_TRUE(exec(*conn, sql).ok()) << conn->last_error();
}

}  // namespace morvane::testsupport
