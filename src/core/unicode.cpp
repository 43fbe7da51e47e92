/*
 * Answers character properties and lower-cases text by binary search in sorted tables. Property
 * checks go through in_ranges and mappings through find_code; both rely on the order that the
 * static asserts prove at compile time. lower_case repairs ill-formed input, then walks the text
 * once: ASCII is mapped inline, a code in the final-sigma table is decided by its neighbours, and
 * the rest goes to append_lower_char.
 */
#include "core/unicode.h"

#include <algorithm>
#include <iterator>

#include "core/utf8.h"

namespace morvane {
namespace {

struct CodeRange {
  char32_t first, last;
};

struct SimpleLower {
  char32_t code, lower;
};

struct FullLower {
  char32_t code;
  char32_t lower[3];  // unused places are 0
};

// Generated at build time from the Unicode Character Database (cmake/gen_unicode.sh).
#include "unicode_tables.inc"

// Ranges that merely touch fail as well as overlapping ones: 0x30-0x39 followed by 0x3A-0x40 gives
// 0x39 + 1 >= 0x3A. A range of one character, with first equal to last, passes.
template <typename T, std::size_t N>
constexpr bool sorted_ranges(const T (&ranges)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (ranges[i].first > ranges[i].last) return false;
    if (i > 0 && ranges[i - 1].last + 1 >= ranges[i].first) return false;
  }
  return true;
}

template <typename T, std::size_t N>
constexpr bool sorted_codes(const T (&entries)[N]) {
  for (std::size_t i = 1; i < N; ++i) {
    if (entries[i - 1].code >= entries[i].code) return false;
  }
  return true;
}

static_assert(sorted_ranges(kWhiteSpace) && sorted_ranges(kLetterOrDigit) && sorted_ranges(kCased) &&
                  sorted_ranges(kCaseIgnorable),
              "property ranges must be sorted, merged and disjoint");
static_assert(sorted_codes(kSimpleLower) && sorted_codes(kFullLower) && sorted_codes(kFinalSigmaLower),
              "mappings must be sorted by code point");

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
  // The last range that starts at or before c holds it, if any does.
  const auto* it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                    [](char32_t v, const CodeRange& r) { return v < r.first; });
  // If upper_bound returns the first range, every range starts after c and there is no previous
  // one to look at.
  return it != std::begin(ranges) && std::prev(it)->last >= c;
}

template <typename T, std::size_t N>
const T* find_code(const T (&entries)[N], char32_t c) {
  const auto* it = std::lower_bound(std::begin(entries), std::end(entries), c,
                                    [](const T& e, char32_t v) { return e.code < v; });
  return it != std::end(entries) && it->code == c ? it : nullptr;
}

// The mapping ends at its first 0 or after three characters. U+0130 has two, so the 0 in the third
// place ends the loop.
void append_full(std::string& out, const FullLower& m) {
  for (char32_t c : m.lower) {
    if (c == 0) break;
    append_utf8(out, c);
  }
}

bool is_cased(char32_t c) { return in_ranges(kCased, c); }
bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }

// Whether the first character that is not case-ignorable, looking from
// `pos` forwards (or backwards from `pos`), is cased. A character that is
// both is skipped as case-ignorable.
bool cased_after(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const char32_t c = next_char(text, pos);
    if (!is_case_ignorable(c)) return is_cased(c);
  }
  return false;
}

bool cased_before(std::string_view text, std::size_t pos) {
  while (pos > 0) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte. This relies on well-formed
    // text, which lower_case ensures before it calls.
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    const char32_t c = next_char(text, p);
    if (!is_case_ignorable(c)) return is_cased(c);
    pos = start;
  }
  return false;
}

}  // namespace

bool is_white_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return in_ranges(kWhiteSpace, c);
}

bool is_letter_or_digit(char32_t c) { return in_ranges(kLetterOrDigit, c); }

// The full mapping wins when a code is in both tables; a character in neither is appended
// unchanged.
void append_lower_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  } else if (const FullLower* full = find_code(kFullLower, c)) {
    append_full(out, *full);
  } else if (const SimpleLower* simple = find_code(kSimpleLower, c)) {
    append_utf8(out, simple->lower);
  } else {
    append_utf8(out, c);
  }
}

std::string lower_case(std::string_view text) {
  // Declared outside the branch because `text` may view it until the function returns.
  std::string owned;
  if (!is_valid_utf8(text)) {
    owned = utf8_lossy(text);
    text = owned;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte));
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = next_char(text, pos);
    const FullLower* final_form = find_code(kFinalSigmaLower, c);
    // `start` keeps the sigma itself out of the look back, and `pos` keeps it out of the look
    // ahead. In "ΑΣ" the alpha before it and nothing after it give the final form; in "ΣΑ" nothing
    // cased comes before, so the ordinary mapping is used.
    if (final_form != nullptr && cased_before(text, start) && !cased_after(text, pos)) {
      append_full(out, *final_form);
    } else {
      append_lower_char(out, c);
    }
  }
  return out;
}

}  // namespace morvane
