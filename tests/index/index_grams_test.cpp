#include "index/index_grams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/sqlite_connection.h"
#include "core/sqlite_columns.h"
#include "core/sql_text.h"

namespace morvane {
namespace {

// Whether SQLite's own LIKE matches `text` with the pattern the search builds for `term`.
class Like {
 public:
  Like() {
    auto conn = open(":memory:", OpenMode::ReadWriteCreate);
    EXPECT_TRUE(conn.ok());
    conn_ = std::move(conn).value();
    auto st = prepare(conn_, "SELECT CAST(?1 AS TEXT) LIKE ?2 ESCAPE '\\'");
    EXPECT_TRUE(st.ok());
    st_ = std::move(st).value();
  }

  // LIKE '%term%', or LIKE 'term%' when `anchored`.
  bool matches(const std::string& text, const std::string& term, bool anchored = false) {
    std::string pattern = (anchored ? "" : "%") + escape_like(term) + "%";
    EXPECT_TRUE(st_.bind_blob(1, text).ok());
    EXPECT_TRUE(st_.bind_text(2, pattern).ok());
    EXPECT_EQ(st_.step(), Step::Row);
    const bool hit = column::int_or(st_, 0, 0) == 1;
    st_.reset();
    return hit;
  }

 private:
  Connection conn_;
  Statement st_;
};

// The index's promise: every text that LIKE matches holds the term's grams.
bool grams_allow(const std::string& text, const std::string& term) {
  std::vector<Gram> grams;
  text_grams(text, grams);
  const TermGrams wanted = term_grams(term);
  if (wanted.matches_everything()) return true;
  if (wanted.lead) {
    return std::any_of(grams.begin(), grams.end(), [&](Gram g) {
      return g >= first_gram_of(*wanted.lead) && g <= last_gram_of(*wanted.lead);
    });
  }
  return std::all_of(wanted.pairs.begin(), wanted.pairs.end(),
                     [&](Gram g) { return std::binary_search(grams.begin(), grams.end(), g); });
}

// What the index decides from the grams of `text` and their places: whether
// the text holds a decided `term` (from its first character when `anchored`).
bool grams_decide(const std::string& text, const std::string& term, bool anchored) {
  std::vector<GramAt> grams;
  text_gram_places(text, grams);
  const TermGrams wanted = term_grams(term);
  if (wanted.lead) {
    return std::any_of(grams.begin(), grams.end(), [&](const GramAt& g) {
      return g.gram >= first_gram_of(*wanted.lead) && g.gram <= last_gram_of(*wanted.lead) && (!anchored || g.at == 0);
    });
  }
  std::vector<std::vector<std::uint32_t>> places(wanted.sequence.size());
  for (std::size_t i = 0; i < wanted.sequence.size(); ++i) {
    for (const GramAt& g : grams) {
      if (g.gram == wanted.sequence[i]) places[i].push_back(g.at);
    }
  }
  // Every gram of the term, and a cheaper cover of its characters by some of
  // them (here by made-up costs), must say the same.
  std::vector<std::size_t> every(wanted.sequence.size());
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
  const std::vector<std::size_t> cover =
      covering_offsets(wanted.sequence.size(), [&](std::size_t i) { return (wanted.sequence[i] * 7919) % 13; });
  auto holds = [&](const std::vector<std::size_t>& offsets) {
    return holds_at(
        offsets, [&](std::size_t k) { return std::span<const std::uint32_t>(places[offsets[k]]); }, anchored);
  };
  const bool all = holds(every);
  EXPECT_EQ(holds(cover), all) << testing::PrintToString(term) << " in " << testing::PrintToString(text);
  return all;
}

TEST(IndexGrams, CharactersAreReadAsLikeReadsThem) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> chars;
  };
  const Case cases[] = {
      {"aZ", {'a', 'Z'}},
      {"会议", {0x4F1A, 0x8BAE}},
      {std::string("a\0b", 3), {'a'}},     // LIKE stops at a NUL byte
      {"\x80x", {0x80, 'x'}},                // a stray continuation byte is itself
      {"\xC1\x81", {0xFFFD}},                // an overlong form
      {"\xED\xA0\x80", {0xFFFD}},            // a surrogate
      {"\xE4\xB8x", {0x138, 'x'}},           // a cut sequence takes what follows it
      {"\xE4\xB8\xAD\x80", {0x138B40}},      // and so does one with a byte too many
      {"\xEF\xBF\xBE", {0xFFFD}},            // U+FFFE
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> got;
    std::size_t pos = 0;
    while (std::uint32_t ch = read_like_char(c.text, pos)) got.push_back(ch);
    EXPECT_EQ(got, c.chars) << c.text;
  }
}

TEST(IndexGrams, CoversKeepTheEndsAndLeaveNoCharacterOut) {
  const auto flat = [](std::size_t) { return 1; };
  EXPECT_EQ(covering_offsets(1, flat), (std::vector<std::size_t>{0}));
  EXPECT_EQ(covering_offsets(2, flat), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(covering_offsets(5, flat), (std::vector<std::size_t>{0, 2, 4}));
  // A dear gram in the middle is stepped over, a cheap one taken.
  EXPECT_EQ(covering_offsets(5, [](std::size_t i) { return i == 2 ? 100 : 1; }),
            (std::vector<std::size_t>{0, 1, 3, 4}));
}

TEST(IndexGrams, TermsAskForTheirPairsOrTheirOneCharacter) {
  EXPECT_EQ(term_grams("Ab").pairs, term_grams("aB").pairs);  // ASCII case is folded
  EXPECT_NE(term_grams("Éa").pairs, term_grams("éa").pairs);  // other letters are not
  EXPECT_EQ(term_grams("会").lead, std::optional<std::uint32_t>(0x4F1A));
  EXPECT_TRUE(term_grams(std::string_view("\0x", 2)).matches_everything());  // LIKE reads "%" alone
  EXPECT_EQ(term_grams(std::string_view("ab\0c", 4)).pairs, term_grams("ab").pairs);
  EXPECT_EQ(term_grams("%_\\").pairs.size(), 2u);  // escaped characters are plain ones
}

// Random texts, valid and broken, against terms cut from them and from a
// pool: whenever SQLite's LIKE matches, the grams must allow the text.
TEST(IndexGrams, NoTextThatLikeMatchesIsEverLeftOut) {
  const std::vector<std::string> pieces = {
      "a", "B", "z", "Q", "会", "议", "明天", "%", "_", "\\", " ", "\n", "é", "É", "😀", "\xEF\xBF\xBD",
      "\x80", "\xBF", "\xC1\x81", "\xE4\xB8", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFE", "\xFF", "\xC2\x80",
      "\xC4\xB8", "1", "0", std::string("\0", 1)};
  std::mt19937 rng(20251213);
  auto piece = [&] { return pieces[rng() % pieces.size()]; };
  Like like;
  int matched = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    const int n = static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) text += piece();
    std::string term;
    if (!text.empty() && rng() % 2 == 0) {
      const std::size_t from = rng() % text.size();
      term = text.substr(from, 1 + rng() % 6);
    } else {
      const int m = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < m; ++k) term += piece();
    }
    if (like.matches(text, term)) {
      ++matched;
      EXPECT_TRUE(grams_allow(text, term)) << "text " << testing::PrintToString(text) << " term "
                                           << testing::PrintToString(term);
    }
  }
  EXPECT_GT(matched, 1000);  // the check saw plenty of matches
}

// For every term without a NUL byte the grams and their places say exactly
// what LIKE says, inside a text and at its start: no text left out, none
// taken in. Terms are cut from the texts (at any byte, so broken characters
// too), drawn from a pool, or built from repeated pieces, which put a gram at
// several places.
TEST(IndexGrams, PlacesDecideEveryTermAsLikeDoes) {
  const std::vector<std::string> pieces = {
      "a", "B", "b", "A", "会", "议", "哈", "哈哈", "%", "_", "\\", " ", "é", "É", "😀", "\xEF\xBF\xBD", "\x80",
      "\xC1\x81", "\xE4\xB8", "\xED\xA0\x80", "\xFE", "\xC4\xB8", "1", ":", std::string("\0", 1)};
  std::mt19937 rng(20270103);
  auto piece = [&] { return pieces[rng() % pieces.size()]; };
  Like like;
  int decided = 0, matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int n = static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) text += piece();
    std::string term;
    if (!text.empty() && rng() % 2 == 0) {
      const std::size_t from = rng() % 3 == 0 ? 0 : rng() % text.size();
      term = text.substr(from, 1 + rng() % 12);
    } else {
      const int m = 1 + static_cast<int>(rng() % 5);
      for (int k = 0; k < m; ++k) term += piece();
    }
    const TermGrams grams = term_grams(term);
    EXPECT_EQ(grams.decides, !grams.matches_everything() && term.find('\0') == std::string::npos);
    if (!grams.decides) continue;
    ++decided;
    for (const bool anchored : {false, true}) {
      const bool hit = like.matches(text, term, anchored);
      matched += hit ? 1 : 0;
      EXPECT_EQ(grams_decide(text, term, anchored), hit)
          << (anchored ? "prefix " : "term ") << testing::PrintToString(term) << " text "
          << testing::PrintToString(text);
    }
  }
  EXPECT_GT(decided, 10000);
  EXPECT_GT(matched, 3000);
}

}  // namespace
}  // namespace morvane
