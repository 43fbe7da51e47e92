// UTF-8 text primitives shared by every layer: validation, lossy conversion
// of outside bytes, the Unicode White_Space trim, and counting and cutting
// by characters (never by bytes). Nothing here allocates unless it must.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvane {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Converts bytes to UTF-8 text, replacing each maximal invalid subpart by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes the character at `pos` of valid UTF-8 text and moves `pos` past it.
// An invalid byte decodes as U+FFFD and advances one byte.
char32_t next_char(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

// `text` without leading and trailing White_Space characters.
std::string_view trim_ws(std::string_view text);

// Number of characters (Unicode scalar values) in valid UTF-8 text.
std::size_t char_count(std::string_view text);

// The first `n` characters of `text` (all of it when it is shorter).
std::string_view first_chars(std::string_view text, std::size_t n);

// True when `a` and `b` are equal ignoring the case of ASCII letters.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// `text` when it has at most `n` characters, else its first `n` characters and "…".
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace morvane
