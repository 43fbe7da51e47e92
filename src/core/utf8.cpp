/*
 * Checks, repairs, decodes, encodes and cuts UTF-8 text. sequence_length holds the rules of
 * well-formedness; validation, lossy conversion and next_char all build on it and differ in what
 * they do with its negative result. Trimming, counting and cutting advance through next_char, so
 * they agree on where a character ends. The functions keep no state between calls.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

#include "core/unicode.h"

namespace morvane {
namespace {

// Length of the well-formed sequence starting at `i`, or the length of its
// maximal invalid subpart negated (at least 1 byte) when it is not well-formed.
int sequence_length(std::string_view s, std::size_t i) {
  // Reads a byte at once, so `i` must be below the size; callers check this before each call.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  int need;
  // The limits for the second byte, narrowed for four lead bytes: E0 and F0 would otherwise allow
  // overlong forms, ED the surrogates, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  int got = 1;
  for (int k = 0; k < need; ++k) {
    std::size_t j = i + 1 + k;
    if (j >= s.size()) return -got;
    const auto c = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    // The offending byte is not counted, as it may start a character of its own: E2 82 41 returns
    // -2, and utf8_lossy writes one U+FFFD and resumes at 41.
    if (c < l || c > h) return -got;
    ++got;
  }
  return got;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, eight bytes at a time.
    std::uint64_t word;
    while (bytes.size() - i >= sizeof word) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // A set high bit marks a non-ASCII byte. The word is then left to sequence_length, which
      // moves on by one character before the eight-byte steps are tried again.
      if (word & 0x8080808080808080u) break;
      i += sizeof word;
    }
    // The inner loop can end exactly at the end of the input, where sequence_length would read
    // past it.
    if (i == bytes.size()) break;
    int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Enough for valid input; a single bad byte grows to three, so the string may still reallocate.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

char32_t next_char(std::string_view text, std::size_t& pos) {
  int n = sequence_length(text, pos);
  // Unlike utf8_lossy, this moves one byte whatever the length of the invalid part, so E2 82 41
  // decodes as two U+FFFD and then 'A'.
  if (n <= 0) {
    ++pos;
    return 0xFFFD;
  }
  const auto b = static_cast<unsigned char>(text[pos]);
  char32_t c;
  switch (n) {
    case 1: c = b; break;
    case 2: c = b & 0x1F; break;
    case 3: c = b & 0x0F; break;
    default: c = b & 0x07; break;
  }
  // Each continuation byte adds six bits. For E4 B8 AD: 0x4, then 0x138, then 0x4E2D.
  for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  pos += static_cast<std::size_t>(n);
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view trim_ws(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t p = begin;
    if (!is_white_space(next_char(text, p))) break;
    begin = p;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) {
      --start;
    }
    std::size_t p = start;
    char32_t c = next_char(text, p);
    // A character that does not end exactly at `end` means the tail is ill-formed, and trimming
    // stops: E3 80 80 80 decodes as U+3000 with one byte left over, so all four bytes stay.
    if (p != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    next_char(text, pos);
    ++n;
  }
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < text.size(); ++k) next_char(text, pos);
  return text.substr(0, pos);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  // Mapping ASCII letters keeps the length, so texts of different sizes cannot match. Bytes from
  // 0x80 up are compared exactly.
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::string_view head = first_chars(text, n);
  // `head` is a prefix of `text`, so equal byte sizes mean nothing was cut. The "…" comes on top
  // of the `n` characters.
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out.append("…");
  return out;
}

}  // namespace morvane
