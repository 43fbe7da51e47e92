/*
 * Tests a keyword against a name in up to three forms: the lower-cased name, then its pinyin and
 * its initials, both built in one pass over the characters. A caller with many names prepares the
 * keyword once with make_name_keyword.
 */
#include "core/name_match.h"

#include <algorithm>
#include <string>

#include "core/unicode.h"
#include "core/utf8.h"

namespace morvane {
namespace {

struct PinyinEntry {
  char32_t code;
  const char* reading;
};

// Generated at build time from the Unihan kMandarin readings, sorted by code point.
constexpr PinyinEntry kPinyin[] = {
#include "pinyin_table.inc"
};

// The comparison is >=, so a duplicate code point fails the build as well as a wrong order; the
// binary search in pinyin_of relies on this.
static_assert(std::adjacent_find(std::begin(kPinyin), std::end(kPinyin),
                                 [](const PinyinEntry& a, const PinyinEntry& b) {
                                   return a.code >= b.code;
                                 }) == std::end(kPinyin),
              "the pinyin table must be strictly sorted by code point");

}  // namespace

const char* pinyin_of(char32_t c) {
  const auto* it = std::lower_bound(std::begin(kPinyin), std::end(kPinyin), c,
                                    [](const PinyinEntry& e, char32_t v) { return e.code < v; });
  return it != std::end(kPinyin) && it->code == c ? it->reading : nullptr;
}

NameKeyword make_name_keyword(std::string_view keyword) { return {lower_case(trim_ws(keyword))}; }

bool name_matches(std::string_view name, const NameKeyword& keyword) {
  const std::string& k = keyword.lowered;
  if (k.empty()) return true;
  if (lower_case(name).find(k) != std::string::npos) return true;

  // "中A1" gives full "zhonga1" and initials "za1", so both "zhong" and "za" find it.
  std::string full, initials;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t c = next_char(name, pos);
    if (const char* reading = pinyin_of(c)) {
      full.append(reading);
      if (reading[0] != '\0') initials.push_back(reading[0]);
    } else if (is_letter_or_digit(c)) {
      // Lower-casing may append several bytes, so initials copies all that was added from start
      // on.
      const std::size_t start = full.size();
      append_lower_char(full, c);
      initials.append(full, start, std::string::npos);
    }
  }
  return full.find(k) != std::string::npos || initials.find(k) != std::string::npos;
}

bool name_matches(std::string_view name, std::string_view keyword) {
  return name_matches(name, make_name_keyword(keyword));
}

}  // namespace morvane
