#include "core/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "core/utf8.h"

namespace morvane {
namespace {

std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

TEST(WhiteSpace, Property) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Look-alikes that are not White_Space: zero-width and format characters,
  // U+180E (no longer a space since Unicode 6.3), the byte-order mark.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x200B, 0x200C, 0x2060,
                     0xFEFF, 0x3001, 0x10FFFF}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(LetterOrDigit, AlphabeticAndNumbers) {
  struct Case {
    char32_t c;
    bool want;
  } cases[] = {
      {U'a', true},     {U'Z', true},     {U'0', true},      {U'中', true},      {U'あ', true},
      {U'Ⅻ', true},    {U'①', true},     {U'²', true},      {U'٣', true},       {0x0345, true},  // Other_Alphabetic
      {0x20000, true},  {0x1E900, true},  {0x10400, true},   {U' ', false},      {U'_', false},
      {U'，', false},   {U'·', false},    {0x0301, false},   {U'€', false},      {0x1F600, false},
      {0x3000, false},  {0xE000, false},  {0x10FFFF, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_letter_or_digit(c.c), c.want) << std::hex << static_cast<unsigned>(c.c);
}

TEST(LowerCase, Characters) {
  struct Case {
    char32_t c;
    std::string want;
  } cases[] = {
      {U'A', "a"},          {U'z', "z"},           {U'À', "à"},          {U'ß', "ß"},
      {0x1E9E, "ß"},        // capital sharp s
      {0x212A, "k"},        // Kelvin sign
      {0x2126, "ω"},        // Ohm sign
      {0x0130, "i\u0307"},  // the one unconditional two-character mapping
      {U'Σ', "σ"},          // alone, a sigma is not final
      {0x1F88, "\u1F80"},   // title case with iota subscript
      {0x01C5, "\u01C6"},   // title-case digraph
      {0x13A0, "\uAB70"},   // Cherokee
      {0x1C90, "\u10D0"},   // Georgian Mtavruli
      {0x10400, "\U00010428"}, {0x1E900, "\U0001E922"},  // beyond the BMP
      {U'Ⅻ', "ⅻ"},          {U'Ａ', "ａ"},         {U'中', "中"},         {0x0345, "\u0345"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower_case(utf8(c.c)), c.want) << std::hex << static_cast<unsigned>(c.c);
    std::string alone;
    append_lower_char(alone, c.c);
    EXPECT_EQ(alone, c.want) << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(LowerCase, WholeTexts) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"Project ALPHA 2024", "project alpha 2024"},
      {"项目群Ａ组", "项目群ａ组"},
      {"Straße", "straße"},
      {"ÀÉÎ", "àéî"},
      {"İstanbul", "i\u0307stanbul"},
      // Final sigma: after a cased letter, with no cased letter following;
      // case-ignorable characters in between are looked through.
      {"ΣΟΦΙΑΣ", "σοφιας"},
      {"ΑΣ群", "ας群"},
      {"ΣΑ", "σα"},
      {"ΑΣ'Α", "ασ'α"},
      {"Α'Σ", "α'ς"},
      {"ΑΣ.", "ας."},
      {"Σ", "σ"},
      {"1Σ", "1σ"},
      {"ΑΣΣ", "ασς"},
      {"Α\u0301Σ", "α\u0301ς"},
      {"\u02B0Σ", "\u02B0σ"},  // cased and case-ignorable: looked through, so nothing cased precedes
      // Ill-formed bytes become U+FFFD, one per maximal subpart.
      {"\xFF" "AB\xC3", "\uFFFD" "ab\uFFFD"},
      {"\xE9\x80" "A", "\uFFFD" "a"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"Α\xFFΣ", "α\uFFFDσ"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace morvane
