/*
 * Checks that escape_like puts a backslash before each LIKE wildcard and each backslash, and
 * leaves Chinese text unchanged.
 */
#include "core/sql_text.h"

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(DatabaseLike, EscapesBackslashPercentAndUnderscore) {
  EXPECT_EQ(escape_like("a%b_c\\d"), "a\\%b\\_c\\\\d");
  EXPECT_EQ(escape_like("百分之百"), "百分之百");
}

}  // namespace
}  // namespace morvane
