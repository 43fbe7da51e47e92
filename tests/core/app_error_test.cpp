#include "core/app_error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace morvane {
namespace {

// The kind follows the engine's result code, primary or extended; how the
// text is shown follows the factory, never the kind.
TEST(AppError, KindFromEngineCodeAndTextFromHowItIsShown) {
  struct Case {
    int code;
    ErrorKind kind;
  } cases[] = {
      {SQLITE_BUSY, ErrorKind::Busy},
      {SQLITE_BUSY_SNAPSHOT, ErrorKind::Busy},
      {SQLITE_LOCKED, ErrorKind::Busy},
      {SQLITE_INTERRUPT, ErrorKind::Interrupted},
      {SQLITE_CORRUPT, ErrorKind::StoreFailing},
      {SQLITE_IOERR_READ, ErrorKind::StoreFailing},
      {SQLITE_FULL, ErrorKind::StoreFailing},
      {SQLITE_NOMEM, ErrorKind::StoreFailing},
      {SQLITE_MISUSE, ErrorKind::StoreFailing},
      {SQLITE_NOTADB, ErrorKind::NotThere},
      {SQLITE_CANTOPEN, ErrorKind::NotThere},
      {SQLITE_CANTOPEN_ISDIR, ErrorKind::NotThere},
      {SQLITE_ERROR, ErrorKind::NotThere},
      {0, ErrorKind::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppError::database("x", c.code).kind, c.kind) << c.code;
    EXPECT_EQ(AppError::message("x", c.code).kind, c.kind) << c.code;
    // What is not there reads as empty to the code that allows it; a failing store never does.
    const bool failing = c.kind == ErrorKind::Busy || c.kind == ErrorKind::Interrupted ||
                         c.kind == ErrorKind::StoreFailing;
    EXPECT_EQ(is_store_failure(AppError::database("x", c.code)), failing) << c.code;
  }
  EXPECT_EQ(AppError::database("database is locked", SQLITE_BUSY).text(), "数据处理错误: database is locked");
  EXPECT_EQ(AppError::message("打开数据库失败: x", SQLITE_BUSY).text(), "打开数据库失败: x");
  EXPECT_EQ(AppError::message("无", ErrorKind::NotThere).text(), "无");
  EXPECT_EQ(AppError::database("bad", ErrorKind::BadValue).text(), "数据处理错误: bad");
}

}  // namespace
}  // namespace morvane
