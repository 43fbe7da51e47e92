/*
 * Plans which posting lists to read for a keyword tree or a scope, and combines them into one
 * ascending set of rowids. Estimates come first, from counts alone; they order the conditions so
 * that the shortest is read first and the later ones only against the rows left. A planner keeps
 * state between calls: counts_ caches counts, failed_ stays set once a read fails, and exact_ is
 * cleared when a list is skipped or a term is undecided. An absent result can mean "every row" or
 * a failed read, so failed() has to be looked at before a result is used.
 */
#include "index/index_planner.h"

#include <algorithm>
#include <climits>
#include <iterator>

namespace morvane {
namespace {

// Expects b of zero or more, or INT64_MAX - b would itself overflow. INT64_MAX stands for
// "unbounded" and stays so whatever is added, so one unbounded child keeps a whole OR unbounded.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

}  // namespace

RowSet intersect(const RowSet& a, const RowSet& b) {
  RowSet out;
  out.reserve(std::min(a.size(), b.size()));
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

RowSet unite(const RowSet& a, const RowSet& b) {
  RowSet out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// An AND is bounded by its smallest child, an OR by the sum: children of 30 and 500 give 30 and
// 530. Without children an AND gives INT64_MAX and an OR 0.
std::int64_t Planner::estimate(const KeywordNode& node) {
  switch (node.kind) {
    case KeywordKind::Term: return term_estimate(term_grams(node.text));
    case KeywordKind::And: {
      std::int64_t least = INT64_MAX;
      for (const KeywordNode& c : node.children) least = std::min(least, estimate(c));
      return least;
    }
    case KeywordKind::Or: {
      std::int64_t sum = 0;
      for (const KeywordNode& c : node.children) sum = saturating_add(sum, estimate(c));
      return sum;
    }
  }
  return INT64_MAX;
}

std::optional<RowSet> Planner::rows(const KeywordNode& node, const RowSet* within) {
  if (failed_) return std::nullopt;
  switch (node.kind) {
    case KeywordKind::Term: return term_rows(term_grams(node.text), within, false);
    case KeywordKind::And: {
      std::vector<Part> parts;
      for (const KeywordNode& c : node.children) parts.push_back(part(c));
      return all_of(std::move(parts), within);
    }
    case KeywordKind::Or: return or_rows(node, within);
  }
  return std::nullopt;
}

// The part keeps a reference to the node, so the tree has to outlive the part.
Planner::Part Planner::part(const KeywordNode& node) {
  return Part{estimate(node), [this, &node](const RowSet* within) { return rows(node, within); }};
}

Planner::Part Planner::prefix(const std::string& text) {
  TermGrams grams = term_grams(text);
  const std::int64_t n = term_estimate(grams);
  return Part{n, [this, grams = std::move(grams)](const RowSet* within) { return term_rows(grams, within, true); }};
}

// The lists are united, so a row under two labels comes out once. An empty list of labels gives an
// empty set, which means no row, not every row.
Planner::Part Planner::any_label(std::vector<std::int64_t> labels) {
  std::int64_t n = 0;
  for (std::int64_t id : labels) n = saturating_add(n, reader_.label_count(id));
  return Part{n, [this, labels = std::move(labels)](const RowSet* within) -> std::optional<RowSet> {
                RowSet out;
                for (std::int64_t id : labels) {
                  RowSet part;
                  if (!reader_.label_rowids(id, part, within)) {
                    failed_ = true;
                    return std::nullopt;
                  }
                  out = unite(out, part);
                }
                return out;
              }};
}

// Take estimates of 10, 5000 and 9000 without exact_only_, under a large limit, with 10 rows left
// after each read: the next list may be 256 * 10 + 4096 = 6656 long, so 5000 is read and 9000
// skipped, which leaves a superset and clears exact_.
std::optional<RowSet> Planner::all_of(std::vector<Part> parts, const RowSet* within) {
  std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.estimate < b.estimate; });
  std::optional<RowSet> out;
  for (const Part& p : parts) {
    // An empty set cannot grow again, so leaving the other parts unread costs no exactness.
    if (out && out->empty()) break;
    const RowSet* narrowed = out ? &*out : within;
    if (!worth_reading(p.estimate, narrowed)) {
      exact_ = false;
      continue;
    }
    std::optional<RowSet> rows = p.rows(narrowed);
    if (failed_) return std::nullopt;
    if (!rows) {  // this part narrows nothing; the others still do
      exact_ = false;
      continue;
    }
    out = out ? intersect(*out, *rows) : std::move(rows);
  }
  return out;
}

// Planning asks for the same count several times: for the estimate, the cover and the order of
// reading. A count that could not be read is cached too, as INT64_MAX.
std::int64_t Planner::count(Gram first, Gram last) {
  auto key = std::make_pair(first, last);
  auto it = counts_.find(key);
  if (it != counts_.end()) return it->second;
  const std::int64_t n = reader_.count(first, last);
  counts_.emplace(key, n);
  return n;
}

std::int64_t Planner::term_estimate(const TermGrams& grams) {
  if (grams.matches_everything()) return INT64_MAX;
  if (grams.lead) return count(first_gram_of(*grams.lead), last_gram_of(*grams.lead));
  std::int64_t least = INT64_MAX;
  for (Gram g : grams.pairs) least = std::min(least, count(g, g));
  return least;
}

// With exact_only_, a list is read against a narrowed set even past read_limit_, since only rows
// of that set can come out.
bool Planner::worth_reading(std::int64_t n, const RowSet* narrowed) const {
  if (exact_only_) return narrowed != nullptr || n <= read_limit_;
  if (n > read_limit_) return false;
  return narrowed == nullptr || n <= 256 * static_cast<std::int64_t>(narrowed->size()) + 4096;
}

std::optional<RowSet> Planner::read(Gram first, Gram last, const RowSet* within) {
  RowSet out;
  if (!reader_.rowids(first, last, out, within)) failed_ = true;
  return out;
}

std::optional<RowSet> Planner::term_rows(const TermGrams& grams, const RowSet* within, bool anchored) {
  if (grams.matches_everything()) return std::nullopt;
  if (!grams.decides) exact_ = false;
  if (grams.lead) {
    // A text that begins with the character is not told apart from one
    // that holds it further on.
    if (anchored) exact_ = false;
    // The count of a range counts a row once for each of its grams there;
    // past the limit it is not worth a closer look.
    const Gram first = first_gram_of(*grams.lead), last = last_gram_of(*grams.lead);
    if (count(first, last) > read_limit_) {
      exact_ = false;
      return std::nullopt;
    }
    return read(first, last, within);
  }
  // A longer term is decided by the places of the grams that cover its
  // characters: the cheapest such set is read, the rest left out.
  const bool placed = grams.needs_places() || anchored;
  const std::vector<std::size_t> cover =
      placed ? covering_offsets(grams.sequence.size(),
                                [&](std::size_t i) { return count(grams.sequence[i], grams.sequence[i]); })
             : std::vector<std::size_t>();
  std::vector<Gram> wanted = grams.pairs;
  if (placed) {
    wanted.clear();
    for (std::size_t i : cover) wanted.push_back(grams.sequence[i]);
    // A gram at offsets 0 and 2 of the term is read once, while both offsets can stay in the
    // cover. place_rows finds grams here by lower_bound and so needs this order.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  }
  std::vector<std::pair<std::int64_t, Gram>> by_count;
  for (Gram g : wanted) by_count.emplace_back(count(g, g), g);
  std::sort(by_count.begin(), by_count.end());
  // From the shortest list on, each list is read only against the rows the
  // lists before it left.
  std::optional<RowSet> out;
  bool every_list = true;
  for (const auto& [n, g] : by_count) {
    if (out && out->empty()) break;
    const RowSet* narrowed = out ? &*out : within;
    if (!worth_reading(n, narrowed)) {
      exact_ = false;
      every_list = false;
      continue;
    }
    std::optional<RowSet> list = read(g, g, narrowed);
    if (failed_) return std::nullopt;
    out = std::move(list);
  }
  // place_rows takes a row that lacks a wanted gram as damage, so it may run only when every list
  // was read.
  if (!placed || !out || out->empty() || !every_list) return out;
  place_rows(grams, cover, wanted, *out, anchored);
  if (failed_) return std::nullopt;
  return out;
}

void Planner::place_rows(const TermGrams& grams, const std::vector<std::size_t>& cover, const std::vector<Gram>& wanted,
                         RowSet& rows, bool anchored) {
  std::vector<RowPlaces> places(wanted.size());  // of wanted[i] in `rows`
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    RowSet held;
    // Every row holds every gram read: one that does not means a damaged file.
    if (!reader_.rows_with_places(wanted[i], &rows, held, places[i]) || held.size() != rows.size()) {
      failed_ = true;
      return;
    }
  }
  std::vector<std::size_t> which(cover.size());  // of the gram at cover[k] in `wanted`
  for (std::size_t k = 0; k < cover.size(); ++k) {
    which[k] = static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), grams.sequence[cover[k]]) -
                                        wanted.begin());
  }
  // Rows are compacted in place: kept never passes r, and places are looked up by the old position
  // r. Without 20, {10, 20, 30} becomes {10, 30}.
  std::size_t kept = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto places_of = [&](std::size_t k) { return places[which[k]].of(r); };
    if (holds_at(cover, places_of, anchored)) rows[kept++] = rows[r];
  }
  rows.resize(kept);
}

std::optional<RowSet> Planner::or_rows(const KeywordNode& node, const RowSet* within) {
  // An OR cannot drop a child, so one that gives no set makes the whole OR "every row". The
  // estimate may count a row several times and is held against four times limit_, the distinct
  // rows against limit_ itself: with 1000, estimates up to 4000 are read, but 1001 rows give up.
  if (estimate(node) > read_limit_) return std::nullopt;
  RowSet out;
  for (const KeywordNode& c : node.children) {
    std::optional<RowSet> part = rows(c, within);
    if (!part) return std::nullopt;
    out = unite(out, *part);
    if (static_cast<std::int64_t>(out.size()) > limit_) return std::nullopt;
  }
  return out;
}

// One undecided term anywhere leaves the whole tree undecided, under an OR as under an AND.
bool decided_by_grams(const KeywordNode& node) {
  if (node.kind == KeywordKind::Term) {
    const TermGrams grams = term_grams(node.text);
    return grams.decides && !grams.matches_everything();
  }
  return std::all_of(node.children.begin(), node.children.end(), decided_by_grams);
}

}  // namespace morvane
