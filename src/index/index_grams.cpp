#include "index/index_grams.h"

#include <algorithm>
#include <cstring>

namespace morvane {
namespace {

// The value bits of a lead byte 0xC0..0xFF, as the engine's UTF-8 reader
// takes them (its sqlite3Utf8Trans1 table).
constexpr unsigned char kLeadBits[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

std::uint32_t fold(std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

Gram make_gram(std::uint32_t first, std::uint32_t second) {
  return (static_cast<Gram>(first) << 32) | second;
}

// The folded characters of `text` as LIKE reads them.
void like_chars(std::string_view text, std::vector<std::uint32_t>& out) {
  out.clear();
  std::size_t pos = 0;
  while (std::uint32_t c = read_like_char(text, pos)) out.push_back(fold(c));
}

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::uint32_t read_like_char(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return 0;
  std::uint32_t c = static_cast<unsigned char>(text[pos++]);
  if (c < 0xC0) return c;  // ASCII, NUL, or a stray continuation byte taken as itself
  // A lead byte takes every continuation byte that follows, however many;
  // a result below 0x80, a surrogate, or U+FFFE/U+FFFF reads as U+FFFD.
  c = kLeadBits[c - 0xC0];
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
    c = (c << 6) + (0x3F & static_cast<unsigned char>(text[pos++]));
  }
  if (c < 0x80 || (c & 0xFFFFF800u) == 0xD800 || (c & 0xFFFFFFFEu) == 0xFFFE) c = 0xFFFD;
  return c;
}

void text_grams(std::string_view text, std::vector<Gram>& out) {
  out.clear();
  std::size_t pos = 0;
  std::uint32_t prev = fold(read_like_char(text, pos));
  if (prev == 0) return;
  for (;;) {
    const std::uint32_t c = fold(read_like_char(text, pos));
    out.push_back(make_gram(prev, c));
    if (c == 0) break;
    prev = c;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

void text_gram_places(std::string_view text, std::vector<GramAt>& out) {
  out.clear();
  std::size_t pos = 0;
  std::uint32_t prev = fold(read_like_char(text, pos));
  if (prev == 0) return;
  for (std::uint32_t at = 0;; ++at) {
    const std::uint32_t c = fold(read_like_char(text, pos));
    out.push_back(GramAt{make_gram(prev, c), at});
    if (c == 0) break;
    prev = c;
  }
  std::sort(out.begin(), out.end(),
            [](const GramAt& a, const GramAt& b) { return a.gram != b.gram ? a.gram < b.gram : a.at < b.at; });
}

TermGrams term_grams(std::string_view term) {
  // The escapes of the pattern make "%", "_" and "\" literal, so the term's
  // own characters are what LIKE compares.
  std::vector<std::uint32_t> chars;
  like_chars(term, chars);
  TermGrams out;
  // A NUL byte ends the pattern there, "%" after it included.
  out.decides = !chars.empty() && term.find('\0') == std::string_view::npos;
  if (chars.size() == 1) {
    out.lead = chars[0];
    return out;
  }
  for (std::size_t i = 1; i < chars.size(); ++i) out.pairs.push_back(make_gram(chars[i - 1], chars[i]));
  out.sequence = out.pairs;
  std::sort(out.pairs.begin(), out.pairs.end());
  out.pairs.erase(std::unique(out.pairs.begin(), out.pairs.end()), out.pairs.end());
  return out;
}

Gram first_gram_of(std::uint32_t c) { return make_gram(c, 0); }

Gram last_gram_of(std::uint32_t c) { return make_gram(c, 0xFFFFFFFFu); }

std::uint64_t digest_bytes(std::string_view bytes, std::uint64_t seed) {
  std::uint64_t h = mix(seed ^ (bytes.size() * 0x9E3779B97F4A7C15ULL));
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    h = mix(h ^ word) + 0x9E3779B97F4A7C15ULL;
  }
  std::uint64_t tail = 0;
  for (std::size_t b = bytes.size(); b > i; --b) tail = (tail << 8) | static_cast<unsigned char>(bytes[b - 1]);
  return mix(h ^ tail ^ 0x2545F4914F6CDD1DULL);
}

std::uint64_t row_digest(std::int64_t rowid, int value_class, std::string_view like_text) {
  const std::uint64_t seed = mix(static_cast<std::uint64_t>(rowid)) ^ static_cast<std::uint64_t>(value_class);
  return digest_bytes(like_text, seed);
}

}  // namespace morvane
