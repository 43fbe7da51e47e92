#include "db/sql_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace morvane {
namespace {

// Integers against reals exactly, and a NaN (which the engine takes for
// NULL) below every number, never converted to an integer.
TEST(CompareValues, NumbersByExactValueAndNaNBelowThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto integer = [](std::int64_t v) { return SqlValue{StoredClass::Integer, v, 0, {}}; };
  auto real = [](double v) { return SqlValue{StoredClass::Real, 0, v, {}}; };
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

}  // namespace
}  // namespace morvane
