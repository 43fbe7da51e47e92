/*
 * Checks that both AppError factories derive the same kind from an engine result code, while only
 * database() puts a fixed prefix before the text. Both also accept an ErrorKind directly, for
 * errors that come with no engine code.
 */
#include "core/app_error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace morvane {
namespace {

// The kind follows the engine's result code, primary or extended; how the
// text is shown follows the factory, never the kind.
TEST(AppError, KindFromEngineCodeAndTextFromHowItIsShown) {
  struct Case {
    // Extended codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517 = 2 *
    // 256 + 5, and 5 is SQLITE_BUSY. Codes without a kind of their own, 0 included, give Other.
    int code;
    ErrorKind kind;
  } cases[] = {
      {SQLITE_BUSY, ErrorKind::Busy},          {SQLITE_BUSY_SNAPSHOT, ErrorKind::Busy},
      {SQLITE_LOCKED, ErrorKind::Busy},        {SQLITE_CORRUPT, ErrorKind::Corrupt},
      {SQLITE_NOTADB, ErrorKind::Corrupt},     {SQLITE_CANTOPEN, ErrorKind::IO},
      {SQLITE_IOERR_READ, ErrorKind::IO},      {SQLITE_FULL, ErrorKind::IO},
      {SQLITE_NOMEM, ErrorKind::NoMemory},     {SQLITE_INTERRUPT, ErrorKind::Interrupted},
      {SQLITE_ERROR, ErrorKind::Other},        {0, ErrorKind::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppError::database("x", c.code).kind, c.kind) << c.code;
    EXPECT_EQ(AppError::message("x", c.code).kind, c.kind) << c.code;
  }
  // Busy on both lines, yet the prefix appears only here.
  EXPECT_EQ(AppError::database("database is locked", SQLITE_BUSY).text(), "数据处理错误: database is locked");
  EXPECT_EQ(AppError::message("打开数据库失败: x", SQLITE_BUSY).text(), "打开数据库失败: x");
  EXPECT_EQ(AppError::message("无", ErrorKind::NotFound).text(), "无");
  EXPECT_EQ(AppError::database("bad", ErrorKind::BadValue).text(), "数据处理错误: bad");
}

}  // namespace
}  // namespace morvane
