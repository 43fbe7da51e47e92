/*
 * Feeds literal strings to the UTF-8 replacement, trimming, truncation and counting functions,
 * with escapes for malformed or easily missed bytes.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(Utf8, LossyReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"a\xE4\xB8", "a\xEF\xBF\xBD"},             // truncated 3-byte sequence: one U+FFFD
      {"\xF0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // invalid lead range
      {"\xC3\x28", "\xEF\xBF\xBD("},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_ws("\xE3\x80\x80 a b\t\xC2\x85"), "a b");
  EXPECT_EQ(trim_ws("   "), "");
  EXPECT_EQ(trim_ws("中文"), "中文");
}

TEST(Utf8, TruncateCountsCharacters) {
  EXPECT_EQ(truncate_chars("一二三", 3), "一二三");
  // The limit counts kept characters and leaves out the ellipsis: four characters cut at 3 give
  // three plus "…", four in total.
  EXPECT_EQ(truncate_chars("一二三四", 3), "一二三…");
  EXPECT_EQ(char_count("a中b"), 3u);
}

}  // namespace
}  // namespace morvane
