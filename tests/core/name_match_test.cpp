#include "core/name_match.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

TEST(PinyinOf, Readings) {
  struct Case {
    char32_t c;
    const char* want;  // nullptr: no reading
  } cases[] = {
      {U'项', "xiang"}, {U'目', "mu"},  {U'群', "qun"},   {U'中', "zhong"},
      {U'女', "nv"},    {U'一', "yi"},  {U'\u3400', "qiu"},  // first entry of the table
      {U'a', nullptr},  {U'1', nullptr}, {U'，', nullptr},   {U'\u3000', nullptr},
      {U'あ', nullptr}, {0x10FFFF, nullptr}, {0, nullptr},
  };
  for (const auto& c : cases) {
    const char* got = pinyin_of(c.c);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << static_cast<unsigned>(c.c);
    } else {
      ASSERT_NE(got, nullptr) << static_cast<unsigned>(c.c);
      EXPECT_STREQ(got, c.want);
    }
  }
}

TEST(NameMatches, Table) {
  struct Case {
    std::string name, keyword;
    bool want;
  } cases[] = {
      // Plain containment, case-insensitive by Unicode rules.
      {"项目群", "项目", true},
      {"项目群", "目群", true},
      {"Project Alpha", "alpha", true},
      {"Project Alpha", "ECT AL", true},
      {"ΣΟΦΙΑ", "σοφ", true},
      {"Straße", "STRASSE", false},  // lower-casing is not case folding
      {"Äpfel", "äPF", true},
      // Pinyin: full text and initials, in any case.
      {"项目群", "xmq", true},
      {"项目群", "XMQ", true},
      {"项目群", "xiangmu", true},
      {"项目群", "xiangmuqun", true},
      {"项目群", "muqun", true},
      {"项目群", "mq", true},
      {"项目群", "xmqx", false},
      {"项目群", "xiangmq", false},  // full and initials texts are not mixed
      // Letters and digits without a reading enter both texts lower-cased.
      {"2024项目A组", "2024xiangmuazu", true},
      {"2024项目A组", "2024xmazu", false},
      {"2024项目A组", "2024xmaz", true},
      {"2024项目A组", "xiangmua", true},
      {"ＡＢ项目", "ａｂxm", true},
      {"Ⅻ班", "ⅻban", true},  // Nl
      // Punctuation and spaces are left out of the pinyin texts.
      {"项目·群（一）", "xmqy", true},
      {"项目 - 群!", "xiangmuqun", true},
      {"项目·群", "xm·q", false},
      {"项目群", "x m q", false},
      // The keyword is trimmed; empty or white space only matches everything.
      {"项目群", "  xmq\xE3\x80\x80", true},
      {"项目群", "", true},
      {"", "", true},
      {"任意", " \xE3\x80\x80 ", true},
      {"", "a", false},
      // Non-matching keywords.
      {"项目群", "销售", false},
      {"项目群", "abc", false},
      {"Family", "famliy", false},
      // Stray bytes in a name never break the match.
      {"\xFF项目\xC3", "xm", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_matches(c.name, c.keyword), c.want) << c.name << " / " << c.keyword;
  }
}

// A keyword made ready once answers as the keyword text does, including
// where a character lower-cases differently alone and inside the name.
TEST(NameMatches, PreparedKeyword) {
  struct Case {
    std::string name, keyword;
    bool want;
  } cases[] = {
      {"项目群", "XMQ", true},
      {"项目群", " 项目\u3000", true},
      {"项目群", "", true},
      {"ΑΣ群", "ας", true},      // the name as a whole: final sigma
      {"ΑΣ群", "ασqun", true},   // the pinyin text: each letter alone
      {"ΑΣ群", "αςqun", false},
      {"İ项目", "i\u0307xiangmu", true},
      {"İ项目", "ixiangmu", false},
      {"项目群", "销售", false},
  };
  for (const auto& c : cases) {
    const NameKeyword prepared = make_name_keyword(c.keyword);
    EXPECT_EQ(name_matches(c.name, prepared), c.want) << c.name << " / " << c.keyword;
    EXPECT_EQ(name_matches(c.name, c.keyword), c.want) << c.name << " / " << c.keyword;
  }
}

}  // namespace
}  // namespace morvane
