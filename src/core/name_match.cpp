#include "core/name_match.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string>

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

static_assert(std::adjacent_find(std::begin(kPinyin), std::end(kPinyin),
                                 [](const PinyinEntry& a, const PinyinEntry& b) {
                                   return a.code >= b.code;
                                 }) == std::end(kPinyin),
              "the pinyin table must be strictly sorted by code point");

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ICU's full lower-case mapping of the root locale; ill-formed bytes become U+FFFD.
std::string icu_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// In the root locale the full lower-case mapping of a character is its simple
// (one character) mapping, except for these two: U+0130 becomes two
// characters, and U+03A3 becomes a final or a non-final sigma by context.
bool needs_full_mapping(char32_t c) { return c == 0x130 || c == 0x3A3; }

// The simple lower-case mapping of one character, appended to `out`.
void append_simple_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(ascii_lower(static_cast<char>(c)));
  } else {
    append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
}

// The full lower-case mapping of `c` taken on its own, appended to `out`.
void append_lower_char(std::string& out, char32_t c) {
  if (needs_full_mapping(c)) {
    std::string one;
    append_utf8(one, c);
    out += icu_lower(one);
  } else {
    append_simple_lower(out, c);
  }
}

bool is_letter_or_digit(char32_t c) {
  const auto uc = static_cast<UChar32>(c);
  if (u_isUAlphabetic(uc)) return true;
  const int8_t type = u_charType(uc);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

const char* pinyin_of(char32_t c) {
  const auto* it = std::lower_bound(std::begin(kPinyin), std::end(kPinyin), c,
                                    [](const PinyinEntry& e, char32_t v) { return e.code < v; });
  return it != std::end(kPinyin) && it->code == c ? it->reading : nullptr;
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (is_ascii(text)) {
    for (char c : text) out.push_back(ascii_lower(c));
    return out;
  }
  // Ill-formed bytes and context-dependent characters take ICU's own path;
  // everything else maps character by character, without conversions.
  if (!is_valid_utf8(text)) return icu_lower(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_char(text, pos);
    if (needs_full_mapping(c)) return icu_lower(text);
    append_simple_lower(out, c);
  }
  return out;
}

NameKeyword make_name_keyword(std::string_view keyword) { return {lower_case(trim_ws(keyword))}; }

bool name_matches(std::string_view name, const NameKeyword& keyword) {
  const std::string& k = keyword.lowered;
  if (k.empty()) return true;
  if (lower_case(name).find(k) != std::string::npos) return true;

  std::string full, initials;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t c = next_char(name, pos);
    if (const char* reading = pinyin_of(c)) {
      full.append(reading);
      if (reading[0] != '\0') initials.push_back(reading[0]);
    } else if (is_letter_or_digit(c)) {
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
