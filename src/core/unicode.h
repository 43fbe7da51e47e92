// Character properties and lower-casing by the Unicode Character Database:
// White_Space, letters and digits, and the full lower-case mapping of the
// root locale. The tables are generated at build time from the UCD files, so
// every build answers alike whatever its system libraries. No case folding,
// no normalisation, no locale-specific rules.
#pragma once

#include <string>
#include <string_view>

namespace morvane {

// True for the characters of the White_Space property (U+3000 and U+0085 included).
bool is_white_space(char32_t c);

// True for Alphabetic characters and for numbers (general categories Nd, Nl, No).
bool is_letter_or_digit(char32_t c);

// `text` under the full lower-case mapping without language rules: U+0130
// becomes two characters, and a capital sigma becomes final sigma (U+03C2)
// after a cased letter that no cased letter follows. Ill-formed bytes become
// U+FFFD first. Not case folding: ß stays ß.
std::string lower_case(std::string_view text);

// Appends the full lower-case mapping of `c` taken on its own (a capital
// sigma alone is never final).
void append_lower_char(std::string& out, char32_t c);

}  // namespace morvane
