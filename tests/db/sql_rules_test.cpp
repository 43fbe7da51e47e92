/*
 * Compares C++ versions of SQLite's rules for values with the engine itself: ordering, MIN and
 * MAX, the top groups by count, and cutting text before a separator. Apart from the first test,
 * which has fixed expectations, the inputs are SQL literals put into an in-memory table; values_of
 * or a statement reads them back, and the C++ result is checked against what the engine returns
 * for the same rows. The last test covers Evaluator, which runs an expression on a column of the
 * current row.
 */
#include "db/sql_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace morvane {
namespace {

// Integers against reals exactly, and a NaN (which the engine takes for
// NULL) below every number, never converted to an integer.
TEST(CompareValues, NumbersByExactValueAndNaNBelowThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each lambda fills only the field that belongs to its storage class and leaves the other number
  // at zero.
  auto integer = [](std::int64_t v) { return SqlValue{StoredClass::Integer, v, 0, {}}; };
  auto real = [](double v) { return SqlValue{StoredClass::Real, 0, v, {}}; };
  // INT64_MAX shows why the comparison must be exact: as a double it would round up to 2^63 and
  // tie with the real, where -1 is expected. INT64_MIN is exactly -2^63, so that pair does tie.
  struct Case {
    SqlValue a;
    SqlValue b;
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

// ---- The rules against the engine: the same inputs through its statements.

// A table `t` of one column `x` holding `literals`, one row each, in order.
Connection table_of(const std::vector<std::string>& literals) {
  auto conn = open(":memory:", OpenMode::ReadWriteCreate);
  EXPECT_TRUE(conn.ok());
  // The column has no declared type, so SQLite converts nothing on insert: '10' stays text and 2.0
  // stays real.
  EXPECT_TRUE(exec(*conn, "CREATE TABLE t(x)").ok());
  // One insert for each literal makes the rowids follow the list, which the ORDER BY rowid queries
  // rely on.
  for (const std::string& literal : literals) {
    EXPECT_TRUE(exec(*conn, "INSERT INTO t VALUES (" + literal + ")").ok()) << literal;
  }
  return std::move(conn).value();
}

// Every value of t.x in rowid order.
std::vector<SqlValue> values_of(const Connection& conn) {
  std::vector<SqlValue> out;
  auto st = prepare(conn, "SELECT x FROM t ORDER BY rowid");
  EXPECT_TRUE(st.ok());
  while (st->step() == Step::Row) out.push_back(value_of(*st, 0));
  return out;
}

// compare_values calls 2 and 2.0 equal, so the storage class is checked as well to tell them
// apart.
bool same(const SqlValue& a, const SqlValue& b) { return a.kind == b.kind && compare_values(a, b) == 0; }

// Values of every class, numbers that tie across classes, and bytes that
// order differently as text and as numbers.
const std::vector<std::string> kMixed = {
    "NULL", "3", "2.5", "'10'", "'9'", "X'00'", "X''", "''", "-1", "-1.0", "9223372036854775807",
    "9.3e18", "1e308", "-1e308", "'a'", "X'61'", "NULL", "0", "0.0", "'é'", "CAST(X'ff' AS TEXT)"};

TEST(SqlRules, OrderOfValuesIsTheEngines) {
  const Connection conn = table_of(kMixed);
  std::vector<SqlValue> ours = values_of(conn);
  // The sort must be stable: ties such as -1 and -1.0 or 0 and 0.0 have to stay in rowid order, as
  // in the engine's ORDER BY x, rowid.
  std::stable_sort(ours.begin(), ours.end(), [](const auto& a, const auto& b) { return compare_values(a, b) < 0; });
  auto st = prepare(conn, "SELECT x FROM t ORDER BY x, rowid");
  ASSERT_TRUE(st.ok());
  for (const SqlValue& v : ours) {
    ASSERT_EQ(st->step(), Step::Row);
    const SqlValue engine = value_of(*st, 0);
    EXPECT_TRUE(same(v, engine)) << v.integer << " " << v.real << " " << v.bytes;
  }
  EXPECT_EQ(st->step(), Step::Done);
}

TEST(SqlRules, MinAndMaxAreTheEngines) {
  const std::vector<std::vector<std::string>> cases = {
      {"NULL"},
      {"5", "3", "7"},
      {"5", "NULL", "'4'"},
      {"2", "2.0", "1.5"},
      {"X'01'", "'z'", "100"},
      {"NULL", "-3.5", "-3", "X''"},
      {"9223372036854775807", "9.3e18"},
  };
  for (const auto& literals : cases) {
    const Connection conn = table_of(literals);
    Extreme least(false);
    Extreme most(true);
    for (const SqlValue& v : values_of(conn)) {
      // Integers go in through add_integer and the rest through add, so a mixed list checks that
      // both entries keep one common extreme.
      if (v.kind == StoredClass::Integer) {
        least.add_integer(v.integer);
        most.add_integer(v.integer);
      } else {
        least.add(v);
        most.add(v);
      }
    }
    auto st = prepare(conn, "SELECT MIN(x), MAX(x) FROM t");
    ASSERT_TRUE(st.ok());
    ASSERT_EQ(st->step(), Step::Row);
    const std::string shown = literals.front() + "…";
    const SqlValue engine_min = value_of(*st, 0);
    const SqlValue engine_max = value_of(*st, 1);
    // best() is empty when nothing but NULL was added, which corresponds to the NULL the engine
    // returns. For {2, 2.0, 1.5} the maximum is a tie, and since same() checks the class, it must
    // be the value the engine keeps.
    EXPECT_TRUE(least.best() ? same(*least.best(), engine_min) : engine_min.kind == StoredClass::Null) << shown;
    EXPECT_TRUE(most.best() ? same(*most.best(), engine_max) : engine_max.kind == StoredClass::Null) << shown;
    EXPECT_EQ(least.integer_or_zero(), column::int_or(*st, 0, 0)) << shown;
    EXPECT_EQ(most.integer_or_zero(), column::int_or(*st, 1, 0)) << shown;
  }
}

// Groups of equal count come largest key first, as the engine's sort leaves them.
TEST(SqlRules, TopByCountBreaksTiesAsTheEngine) {
  const std::vector<std::vector<std::string>> cases = {
      {"'a'", "'b'", "'c'"},
      {"'a'", "'b'", "'b'", "'c'", "'c'", "'d'"},
      {"1", "2", "3", "3", "4", "5", "6", "7"},
      {"'x'", "'y'", "'x'", "'y'", "'z'"},
  };
  for (const auto& literals : cases) {
    // The limits run from one group to more than any case has, because which of several tied
    // groups survive the cut is part of what has to agree.
    for (std::size_t limit : {1u, 2u, 3u, 10u}) {
      const Connection conn = table_of(literals);
      // The groups in the engine's order of their keys, as GROUP BY gives them.
      std::vector<std::pair<SqlValue, std::int64_t>> groups;
      auto grouped = prepare(conn, "SELECT x, COUNT(*) FROM t GROUP BY x");
      ASSERT_TRUE(grouped.ok());
      while (grouped->step() == Step::Row) groups.push_back({value_of(*grouped, 0), column::int64(*grouped, 1)});
      const auto ours = top_by_count(groups, limit);

      auto st = prepare(conn, "SELECT x, COUNT(*) FROM t GROUP BY x ORDER BY COUNT(*) DESC LIMIT ?");
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE(st->bind_int64(1, static_cast<std::int64_t>(limit)).ok());
      std::size_t i = 0;
      for (; st->step() == Step::Row; ++i) {
        // Stops the test before ours is indexed past its end, should the engine return more
        // groups.
        ASSERT_LT(i, ours.size());
        EXPECT_TRUE(same(ours[i].first, value_of(*st, 0))) << literals.front() << " limit " << limit << " row " << i;
        EXPECT_EQ(ours[i].second, column::int64(*st, 1));
      }
      // Catches the opposite difference, a list longer than the engine's.
      EXPECT_EQ(i, ours.size());
    }
  }
}

TEST(SqlRules, SubstrBeforeIsTheEngines) {
  const std::vector<std::string> cases = {
      "'wxid_a:\nhello'", "':\nnothing before'", "'no separator'", "'张三:\n你好'", "'a\nb:\n'",
      "CAST(X'41ff42' || X'3a0a' AS TEXT)", "CAST(X'e4b8' || X'41' || X'3a0a' AS TEXT)",
      "CAST(X'41004243' || X'3a0a' AS TEXT)", "X'41e4b8ad3a0a'", "X'e4b8ad42433a0a43'", "X'3a0a'", "X'41'",
  };
  const Connection conn = table_of(cases);
  // For text, instr and substr both count characters. For a blob, instr with a text separator
  // still counts characters while substr takes bytes: in X'41e4b8ad3a0a' the separator is
  // character 3, so the result is the first 2 bytes, 41 e4. The condition > 1 turns away a missing
  // separator (0) and one at the very start (1).
  auto st = prepare(conn,
                    "SELECT x, typeof(x) = 'blob', instr(x, ':' || char(10)) > 1, "
                    "substr(x, 1, instr(x, ':' || char(10)) - 1) FROM t ORDER BY rowid");
  ASSERT_TRUE(st.ok());
  for (const std::string& literal : cases) {
    ASSERT_EQ(st->step(), Step::Row);
    const column::StoredValue x = column::stored(*st, 0);
    const auto ours = substr_before(x.bytes, ":\n", column::int64(*st, 1) != 0);
    ASSERT_EQ(ours.has_value(), column::int64(*st, 2) != 0) << literal;
    if (ours) {
      EXPECT_EQ(std::string(*ours), std::string(column::stored(*st, 3).bytes)) << literal;
    }
  }
}

TEST(SqlRules, EvaluatorRunsTheExpressionOnTheBoundValue) {
  const Connection conn = table_of({"'1700000000'", "2.5", "X'31'"});
  auto rows = prepare(conn, "SELECT x FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.ok());
  // One Evaluator serves all three rows. typeof shows that the value is bound with its own class:
  // the text '1700000000' doubles to 3400000000 yet stays text, and the blob X'31' counts as 1.
  Evaluator twice(conn, "SELECT ?1 * 2, typeof(?1)");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"3400000000", "text"}, {"5.0", "real"}, {"2", "blob"}};
  for (const auto& [value, type] : expected) {
    ASSERT_EQ(rows->step(), Step::Row);
    auto r = twice.run(*rows, 0);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Casting the result to text allows one string comparison for integer and real results alike.
    auto text = prepare(conn, "SELECT CAST(? AS TEXT)");
    ASSERT_TRUE(text.ok());
    ASSERT_TRUE(text->bind_column(1, **r, 0).ok());
    ASSERT_EQ(text->step(), Step::Row);
    EXPECT_EQ(column::text_or_empty(*text, 0), value);
    EXPECT_EQ(column::text_or_empty(**r, 1), type);
  }
  // Building an Evaluator on a bad expression reports nothing; the error comes out of run.
  Evaluator broken(conn, "SELECT no_such_function(?1)");
  ASSERT_EQ(rows->step(), Step::Done);
  // The loop has used up all rows, and run needs a current one, so the statement is rewound and
  // stepped once.
  rows->reset();
  ASSERT_EQ(rows->step(), Step::Row);
  auto failed = broken.run(*rows, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "数据处理错误: no such function: no_such_function");
}

}  // namespace
}  // namespace morvane
