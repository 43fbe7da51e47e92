/*
 * Pins down what each column conversion makes of each SQLite storage class. A literal is selected
 * as a one-row result, every conversion reads that same column, and the results are turned into
 * strings to compare with a table. A last test looks at the error text, which has to lead a reader
 * to the column at fault.
 */
#include "core/sqlite_columns.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "history/history_writer.h"
#include "support/sql_fixture.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using testsupport::make_db;
using testsupport::TempDir;

// Uppercase hex for an X'..' literal. The loop variable is unsigned because a byte such as 0xE5
// could be negative as a plain char, and the shift would then give a negative index.
std::string hex(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

// What each conversion rule makes of one stored value: the value, "absent"
// for an absent optional, or "error".
struct Outcomes {
  std::string text_required, text_nullable, text_or_empty;
  std::string int_required, int_nullable, int_or, int32_required;
  std::string bytes_or_empty, message_body, count;
};

// For conversions that must yield a value: the value as text, or "error" whatever the error was.
template <class T>
std::string show(const Result<T, AppError>& r) {
  if (!r) return "error";
  if constexpr (std::is_same_v<T, std::string>) return *r;
  else return std::to_string(*r);
}

// More specialised than the overload above, so it is chosen for the nullable conversions and keeps
// an absent value apart from an error.
template <class T>
std::string show(const Result<std::optional<T>, AppError>& r) {
  if (!r) return "error";
  if (!r->has_value()) return "absent";
  if constexpr (std::is_same_v<T, std::string>) return **r;
  else return std::to_string(**r);
}

// The order follows the fields of Outcomes, which is filled by position. The fallback 7 equals
// none of the stored values, so a "7" in the results means the fallback was taken.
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

// The table shows that classes are not converted into each other: '12' is no integer and 42 is no
// text. 2147483648 is one past the 32-bit range and fails only int32_required, while -2147483648
// still fits. count turns negative values into 0. Text with the invalid byte FF is an error for
// the strict rules, but message_body replaces the byte with U+FFFD. A blob is a body too,
// decompressed if it is a zstd frame.
TEST(DatabaseConversion, EachRuleOnEachStorageClass) {
  TempDir dir;
  make_db(dir / "v.db", "CREATE TABLE t(x)");
  auto conn = open(dir / "v.db", OpenMode::ReadOnly);
  ASSERT_TRUE(conn.ok());

  // The frame goes in as a blob literal, the storage class a compressed body has.
  const std::string frame = "X'" + hex(history::zstd_frame("压缩的正文")) + "'";
  struct Case {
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
    // The value comes from the literal itself; table t stays empty and is there only to make a
    // database file.
    auto st = prepare(*conn, "SELECT " + c.literal + " AS v");
    ASSERT_TRUE(st.ok()) << st.error().text();
    ASSERT_EQ(st->step(), Step::Row);
    // Read while the statement stands on its row, as column values belong to the current row.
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

// The second column is read as an integer but holds text. The message must carry the column index
// counted from 0 (1), the name given by AS, and the class found.
TEST(DatabaseConversion, ErrorNamesIndexColumnAndClass) {
  TempDir dir;
  make_db(dir / "v.db", "CREATE TABLE t(x)");
  auto conn = open(dir / "v.db", OpenMode::ReadOnly);
  ASSERT_TRUE(conn.ok());
  auto st = prepare(*conn, "SELECT 1 AS first, 'x' AS remark");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->step(), Step::Row);
  auto v = column::int_required(*st, 1);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().shown, AppError::Shown::Database);
  const std::string text = v.error().text();
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("数据处理错误: ", 0), 0u) << text;
  EXPECT_NE(text.find("1"), std::string::npos) << text;
  EXPECT_NE(text.find("remark"), std::string::npos) << text;
  EXPECT_NE(text.find("Text"), std::string::npos) << text;
}

}  // namespace
}  // namespace morvane
