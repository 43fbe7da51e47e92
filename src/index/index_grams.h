// What the search index keeps of a message text. The text is read character
// by character exactly as SQLite's LIKE reads it (invalid UTF-8 included, up
// to the first NUL byte), ASCII letters are folded to lower case (LIKE
// ignores their case and no other), and each character is kept together with
// the one after it, or with the end of the text: a gram, kept with the
// places (in characters) where it begins. Every text that a LIKE '%term%'
// matches holds all the grams of the term; a text holds the term exactly when
// they follow each other, one character apart, from some place on (from the
// first character for a LIKE 'term%'). Nothing here touches a database.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace morvane {

// A character and the one after it (0 for the end of the text), as
// (first << 32) | second. A gram is never 0.
using Gram = std::uint64_t;

// The character at `pos` as LIKE reads it, moving `pos` past it; 0 at the end
// of `text` or at a NUL byte (where LIKE stops reading).
std::uint32_t read_like_char(std::string_view text, std::size_t& pos);

// The grams of a stored text (as LIKE sees it), sorted, without duplicates.
// Replaces the contents of `out`.
void text_grams(std::string_view text, std::vector<Gram>& out);

// One gram of a text and the character it begins at.
struct GramAt {
  Gram gram = 0;
  std::uint32_t at = 0;
  bool operator==(const GramAt&) const = default;
};

// Every gram of a stored text with the place it begins at, sorted by gram,
// then by place. Replaces the contents of `out`. (A stored value holds
// fewer than 2^31 bytes, so every place fits.)
void text_gram_places(std::string_view text, std::vector<GramAt>& out);

// What a term asks of a text that it matches.
struct TermGrams {
  std::vector<Gram> pairs;            // the text holds every one of these (sorted, distinct)
  std::vector<Gram> sequence;         // the term's grams in its order: the one at character i at i
  std::optional<std::uint32_t> lead;  // a one-character term: some gram begins with it
  // The grams decide the term: a text matches it exactly when it holds them
  // (one or two characters), or, for a longer term, when it holds its
  // sequence (see holds_at). A term with a NUL byte is never decided:
  // LIKE ends its pattern there.
  bool decides = false;
  // Neither: the term (cut at a NUL byte) is empty and matches every text.
  bool matches_everything() const { return pairs.empty() && !lead; }
  // The grams alone decide it; a longer term needs the places of its grams.
  bool needs_places() const { return sequence.size() > 1; }
};

// The grams of a term as it stands in a LIKE pattern ("%" + term + "%", or
// term + "%" for a prefix).
TermGrams term_grams(std::string_view term);

// Whether a text holds the grams at `offsets` (ascending, the first 0) of a
// term's sequence, each that many characters after a common start, from
// some place on, or from the first character when `anchored`: `places(k)`
// gives the places in the text of the gram at offsets[k], ascending. With
// every offset of the sequence, or the offsets covering_offsets gives, that
// is whether the text holds the term.
template <class Places>
bool holds_at(const std::vector<std::size_t>& offsets, Places&& places, bool anchored) {
  if (offsets.empty()) return false;
  const std::span<const std::uint32_t> first = places(0);
  for (const std::uint32_t at : first) {
    if (anchored && at != 0) break;
    bool all = true;
    for (std::size_t k = 1; k < offsets.size() && all; ++k) {
      const std::span<const std::uint32_t> next = places(k);
      all = std::binary_search(next.begin(), next.end(), std::uint64_t{at} + offsets[k]);
    }
    if (all) return true;
  }
  return false;
}

// Offsets into a sequence of `n` grams whose grams still cover every
// character of the term: the first and the last offset, and no two
// neighbours more than two apart (a gram holds two characters). The
// cheapest such choice by `cost(i)`, the cost of reading the gram at i.
template <class Cost>
std::vector<std::size_t> covering_offsets(std::size_t n, Cost&& cost) {
  if (n == 0) return {};
  std::vector<double> best(n);
  std::vector<std::size_t> from(n, 0);
  best[0] = static_cast<double>(cost(std::size_t{0}));
  for (std::size_t i = 1; i < n; ++i) {
    from[i] = i - 1;
    if (i >= 2 && best[i - 2] < best[i - 1]) from[i] = i - 2;
    best[i] = best[from[i]] + static_cast<double>(cost(i));
  }
  std::vector<std::size_t> out;
  for (std::size_t i = n - 1;; i = from[i]) {
    out.push_back(i);
    if (i == 0) break;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The first and last gram that begin with the character `c`.
Gram first_gram_of(std::uint32_t c);
Gram last_gram_of(std::uint32_t c);

// A 64-bit digest of `bytes` (not cryptographic; for noticing changes).
std::uint64_t digest_bytes(std::string_view bytes, std::uint64_t seed = 0);

// The digest of one row as the index read it: its rowid, the storage class
// of the body and the text LIKE compares (empty when it never matches).
std::uint64_t row_digest(std::int64_t rowid, int value_class, std::string_view like_text);

}  // namespace morvane
