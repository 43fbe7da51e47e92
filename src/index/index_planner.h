// Working out, from the postings of the index's chunks, the rows that can
// match a keyword tree and the parts of a scope (its chats, kinds and a
// sender's prefix), and whether they are exactly the matching rows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/keyword_expression.h"
#include "index/index_grams.h"
#include "index/index_reader.h"

namespace morvane {

using RowSet = std::vector<std::int64_t>;  // ascending rowids

// The rows in both sets, and in either.
RowSet intersect(const RowSet& a, const RowSet& b);
RowSet unite(const RowSet& a, const RowSet& b);

// Works out the candidate rows of a keyword tree, and of the parts of a
// scope, from the postings. Every answer is a superset of the rows that
// match: an AND may leave out a child that would cost more to read than it
// saves, an OR may not. Nothing (std::nullopt) stands for "every row".
class Planner {
 public:
  // `limit` is the most rows a list or a result may hold. With `exact_only`
  // every list that fits it is read, however little it narrows, so that a
  // keyword the grams decide gets its exact rows.
  Planner(PostingsReader& reader, std::int64_t limit, bool exact_only = false)
      : reader_(reader), limit_(limit), read_limit_(saturating_mul4(limit)), exact_only_(exact_only) {}

  bool failed() const { return failed_; }
  // Whether the rows worked out so far are exactly the rows that match: every
  // term is decided by its grams and none was left out.
  bool exact() const { return exact_; }
  // What is left to the search's own condition: the rows worked out are
  // candidates only.
  void undecided() { exact_ = false; }

  // One condition that all rows must meet, its rows read only among those
  // of the parts before it.
  struct Part {
    std::int64_t estimate = INT64_MAX;
    std::function<std::optional<RowSet>(const RowSet*)> rows;
  };

  std::int64_t estimate(const KeywordNode& node);

  // The candidate rows of `node`; with `within`, only those among its rows.
  std::optional<RowSet> rows(const KeywordNode& node, const RowSet* within = nullptr);

  Part part(const KeywordNode& node);

  // The rows whose text begins with `prefix` (LIKE 'prefix%').
  Part prefix(const std::string& text);

  // The rows that carry any of `labels`.
  Part any_label(std::vector<std::int64_t> labels);

  // The rows that meet every part, from the one with the fewest rows on.
  std::optional<RowSet> all_of(std::vector<Part> parts, const RowSet* within = nullptr);

 private:
  std::int64_t count(Gram first, Gram last);

  std::int64_t term_estimate(const TermGrams& grams);

  // Reading a list is worth it while it is not much longer than what it
  // narrows: a list read against a narrower set is only decoded, never held.
  bool worth_reading(std::int64_t n, const RowSet* narrowed) const;

  // The rows of the grams in [first, last], only those in `within` when given.
  std::optional<RowSet> read(Gram first, Gram last, const RowSet* within);

  // The rows whose text holds the term (from its first character when
  // `anchored`), or a superset of them: the lists of its grams read from
  // the shortest on, each against the rows the ones before left, then, for a
  // term that needs them, the places of the grams in those rows. With a list
  // left unread the rows are those holding the grams read, wherever.
  std::optional<RowSet> term_rows(const TermGrams& grams, const RowSet* within, bool anchored);

  // Keeps of `rows` (those that hold every gram of `wanted`: the grams at
  // the offsets `cover` of the term's sequence, sorted and distinct) the
  // rows whose places of those grams lie at those offsets from one start (the
  // first character when `anchored`). Sets failed_ when the places cannot
  // be read or do not fit the rows.
  void place_rows(const TermGrams& grams, const std::vector<std::size_t>& cover, const std::vector<Gram>& wanted,
                  RowSet& rows, bool anchored);

  std::optional<RowSet> or_rows(const KeywordNode& node, const RowSet* within);

  struct PairHash {
    std::size_t operator()(const std::pair<Gram, Gram>& p) const {
      return std::hash<Gram>()(p.first * 31 + p.second);
    }
  };

  static std::int64_t saturating_mul4(std::int64_t n) { return n > INT64_MAX / 4 ? INT64_MAX : n * 4; }

  PostingsReader& reader_;
  std::int64_t limit_;
  std::int64_t read_limit_;
  bool exact_only_;
  bool failed_ = false;
  bool exact_ = true;
  std::unordered_map<std::pair<Gram, Gram>, std::int64_t, PairHash> counts_;
};

// Whether the grams decide every term of `node` (see TermGrams::decides).
bool decided_by_grams(const KeywordNode& node);

}  // namespace morvane
