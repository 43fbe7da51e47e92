// What the search index keeps of a message text. The text is read character
// by character exactly as SQLite's LIKE reads it (invalid UTF-8 included, up
// to the first NUL byte), ASCII letters are folded to lower case (LIKE
// ignores their case and no other), and each character is kept together with
// the one after it, or with the end of the text: a gram. Every text that a
// LIKE '%term%' matches holds all the grams of the term, so the grams can
// narrow a search but never decide it. Nothing here touches a database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// What a term asks of a text that it matches.
struct TermGrams {
  std::vector<Gram> pairs;            // the text holds every one of these
  std::optional<std::uint32_t> lead;  // a one-character term: some gram begins with it
  // The grams decide the term: a text matches it exactly when it holds them
  // (a term of one or two characters without a NUL byte).
  bool decides = false;
  // Neither: the term (cut at a NUL byte) is empty and matches every text.
  bool matches_everything() const { return pairs.empty() && !lead; }
};

// The grams of a term as it stands in a LIKE pattern ("%" + term + "%").
TermGrams term_grams(std::string_view term);

// The first and last gram that begin with the character `c`.
Gram first_gram_of(std::uint32_t c);
Gram last_gram_of(std::uint32_t c);

// A 64-bit digest of `bytes` (not cryptographic; for noticing changes).
std::uint64_t digest_bytes(std::string_view bytes, std::uint64_t seed = 0);

// The digest of one row as the index read it: its rowid, the storage class
// of the body and the text LIKE compares (empty when it never matches).
std::uint64_t row_digest(std::int64_t rowid, int value_class, std::string_view like_text);

}  // namespace morvane
