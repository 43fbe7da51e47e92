#include "db/search_index.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/message_kind.h"
#include "core/sqlite_columns.h"
#include "db/index_file.h"
#include "db/index_grams.h"
#include "db/index_identity.h"
#include "db/message_scope.h"
#include "db/store_pages.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using RowSet = std::vector<std::int64_t>;  // ascending rowids

// Rows read from the store per statement: each statement is its own short
// read transaction, so the desktop application's writer never waits long.
constexpr std::int64_t kReadBatch = 4096;
// Chunks with fewer rows are merged once this many of them follow each other at the end.
constexpr std::int64_t kSmallChunkRows = 200000;
constexpr std::size_t kSmallChunksMerged = 8;
// How long after a ledger in WAL mode the rows it found changed stay dirty
// whatever the rows read show (see Upkeep::recent).
constexpr std::chrono::seconds kRecentCommit{10};

// The store as the file records it: its path and the hidden chats.
std::string store_text(const SearchIndexOptions& options) {
  return index_store_identity(options.store, options.hidden_chats);
}


// One row as the index reads it.
struct StoredRow {
  std::int64_t rowid = 0;
  int value_class = 0;
  bool comparable = false;  // LIKE can match it at all
  std::string text;
  SortKey key;         // with the rowid
  bool keyed = false;  // create_time and local_id are integers
  std::optional<std::string> talker;       // when stored as text
  std::optional<std::int64_t> local_type;  // when stored as an integer
};

// Reads up to kReadBatch rows with rowid in (after, upto], ascending, but
// none of the `hidden` chats'.
Status<AppError> read_rows(const Connection& store, std::int64_t after, std::int64_t upto,
                           const std::vector<std::string>& hidden, std::vector<StoredRow>& out) {
  out.clear();
  const ScopeCondition shown = hidden_chats_condition(hidden);
  auto st = prepare(store, "SELECT rowid, message_content, create_time, local_id, talker, local_type FROM message_all "
                           "WHERE rowid > ? AND rowid <= ? " +
                               (shown.sql.empty() ? std::string() : "AND " + shown.sql + " ") +
                               "ORDER BY rowid LIMIT ?");
  MORVANE_TRY(st);
  int index = 1;
  if (auto b = st->bind_int64(index++, after); !b) return b;
  if (auto b = st->bind_int64(index++, upto); !b) return b;
  for (const std::string& talker : shown.params) {
    if (auto b = st->bind_text(index++, talker); !b) return b;
  }
  if (auto b = st->bind_int64(index, kReadBatch); !b) return b;
  for (;;) {
    const Step step = st->step();
    if (step == Step::Done) return Unit{};
    if (step == Step::Error) return err(st->error());
    StoredRow row;
    row.rowid = column::int_or(*st, 0, 0);
    row.value_class = static_cast<int>(column::stored(*st, 1).cls);
    if (auto text = column::like_text(*st, 1)) {
      row.comparable = true;
      row.text.assign(*text);
    }
    row.key = SortKey{row.rowid, column::int_or(*st, 2, 0), column::int_or(*st, 3, 0)};
    row.keyed =
        column::stored(*st, 2).cls == StoredClass::Integer && column::stored(*st, 3).cls == StoredClass::Integer;
    if (const column::StoredValue talker = column::stored(*st, 4); talker.cls == StoredClass::Text) {
      row.talker.emplace(talker.bytes);
    }
    if (column::stored(*st, 5).cls == StoredClass::Integer) row.local_type = column::int64(*st, 5);
    out.push_back(std::move(row));
  }
}

// Calls `f` with each row in (after, upto], in rowid order, read in batches
// of its own short transactions, until `f` returns false; fails when a read
// fails or `keep_going` says no.
template <class F>
Status<AppError> for_each_row(const Connection& store, std::int64_t after, std::int64_t upto,
                              const std::vector<std::string>& hidden, const std::function<bool()>& keep_going, F&& f) {
  std::vector<StoredRow> rows;
  for (;;) {
    if (!keep_going()) return err(AppError::message("stopped"));
    if (auto s = read_rows(store, after, upto, hidden, rows); !s) return s;
    if (rows.empty()) return Unit{};
    for (const StoredRow& r : rows) {
      if (!f(r)) return Unit{};
    }
    after = rows.back().rowid;
  }
}

// The row's digest covers what the index keeps of it: the text LIKE
// compares, the order keys and the labels.
std::uint64_t digest_of(const StoredRow& row) {
  const std::int64_t keys[] = {row.keyed ? 1 : 0, row.keyed ? row.key.create_time : 0,
                               row.keyed ? row.key.local_id : 0, row.talker ? 1 : 0, row.local_type ? 1 : 0,
                               row.local_type.value_or(0)};
  const std::string_view text = row.comparable ? std::string_view(row.text) : std::string_view();
  const std::uint64_t of_keys = digest_bytes(std::string_view(reinterpret_cast<const char*>(keys), sizeof keys),
                                             row_digest(row.rowid, row.value_class, text));
  return digest_bytes(row.talker.value_or(std::string()), of_keys);
}

// The least rowid of message_all; 1 when it is empty.
Result<std::int64_t, AppError> min_rowid(const Connection& store) {
  auto st = prepare(store, "SELECT MIN(rowid) FROM message_all");
  MORVANE_TRY(st);
  if (st->step() != Step::Row) return err(st->error());
  return column::int_or(*st, 0, 1);
}

Result<std::int64_t, AppError> max_rowid(const Connection& store) {
  auto st = prepare(store, "SELECT MAX(rowid) FROM message_all");
  MORVANE_TRY(st);
  if (st->step() != Step::Row) return err(st->error());
  return column::int_or(*st, 0, 0);
}

// The stamp of the store's files: identity, size and time of the last
// write of the database, its WAL and its journal, with the database header
// (whose change counter a commit in rollback mode raises) and the WAL header
// (whose salts change when the WAL starts over; within one WAL a commit makes
// it longer). Empty when the store cannot be looked at. The headers are read
// without ever closing a descriptor of a file that a search's connection may
// hold a lock on; the journal, a new file for each transaction, is only
// looked at.
std::string store_stamp(const fs::path& store) {
  const platform::FileStamp main = platform::file_stamp(store);
  if (!main.exists) return {};
  std::string out = platform::read_locked_file_head(store, 100);
  if (out.size() < 100) return {};
  auto add = [&out](const platform::FileStamp& f) {
    const std::uint64_t fields[] = {f.exists ? 1u : 0u, f.size, static_cast<std::uint64_t>(f.modified_ns), f.id};
    out.append(reinterpret_cast<const char*>(fields), sizeof fields);
  };
  add(main);
  fs::path wal = store;
  wal += "-wal";
  const platform::FileStamp w = platform::file_stamp(wal);
  add(w);
  if (w.exists && w.size >= 32) {
    // A WAL is made anew whenever the last connection to the store closes;
    // no lock of SQLite's lies on it, so it is opened and closed each time.
    const std::string head = platform::read_file_head(wal, 32);
    if (head.size() < 32) return {};
    out += head;
  }
  fs::path journal = store;
  journal += "-journal";
  add(platform::file_stamp(journal));
  return out;
}

// Rows gathered into one chunk: its bounds, count and digest, the postings
// of their texts and labels, and their order keys.
struct ChunkBuilder {
  ChunkBuilder(std::int64_t after, std::size_t key_block_rows, LabelTable& labels)
      : chunk{0, after, after, 0, 0}, parts(after, key_block_rows), labels(labels) {}

  // Adds a row with a rowid above every row added before.
  void add(const StoredRow& r) {
    chunk.digest += digest_of(r);
    chunk.last_rowid = r.rowid;
    ++chunk.rows;
    parts.keys.add(r.key, r.keyed);
    if (r.comparable) {
      text_gram_places(r.text, grams);
      parts.postings.add(r.rowid, grams);
    }
    if (r.talker) parts.facets.add_key(static_cast<std::uint64_t>(labels.talker(*r.talker)), r.rowid);
    if (r.local_type) parts.facets.add_key(static_cast<std::uint64_t>(labels.local_type(*r.local_type)), r.rowid);
  }

  // Ends the chunk at `last_rowid`.
  void finish(std::int64_t last_rowid) {
    chunk.last_rowid = last_rowid;
    parts.keys.finish(last_rowid);
  }
  std::size_t memory() const { return parts.memory(); }

  IndexChunk chunk;
  ChunkParts parts;
  LabelTable& labels;
  std::vector<GramAt> grams;
};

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

std::int64_t saturating_add(std::int64_t a, std::int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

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

  std::int64_t estimate(const KeywordNode& node) {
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

  // The candidate rows of `node`; with `within`, only those among its rows.
  std::optional<RowSet> rows(const KeywordNode& node, const RowSet* within = nullptr) {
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

  Part part(const KeywordNode& node) {
    return Part{estimate(node), [this, &node](const RowSet* within) { return rows(node, within); }};
  }

  // The rows whose text begins with `prefix` (LIKE 'prefix%').
  Part prefix(const std::string& text) {
    TermGrams grams = term_grams(text);
    const std::int64_t n = term_estimate(grams);
    return Part{n, [this, grams = std::move(grams)](const RowSet* within) { return term_rows(grams, within, true); }};
  }

  // The rows that carry any of `labels`.
  Part any_label(std::vector<std::int64_t> labels) {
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

  // The rows that meet every part, from the one with the fewest rows on.
  std::optional<RowSet> all_of(std::vector<Part> parts, const RowSet* within = nullptr) {
    std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.estimate < b.estimate; });
    std::optional<RowSet> out;
    for (const Part& p : parts) {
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

 private:
  std::int64_t count(Gram first, Gram last) {
    auto key = std::make_pair(first, last);
    auto it = counts_.find(key);
    if (it != counts_.end()) return it->second;
    const std::int64_t n = reader_.count(first, last);
    counts_.emplace(key, n);
    return n;
  }

  std::int64_t term_estimate(const TermGrams& grams) {
    if (grams.matches_everything()) return INT64_MAX;
    if (grams.lead) return count(first_gram_of(*grams.lead), last_gram_of(*grams.lead));
    std::int64_t least = INT64_MAX;
    for (Gram g : grams.pairs) least = std::min(least, count(g, g));
    return least;
  }

  // Reading a list is worth it while it is not much longer than what it
  // narrows: a list read against a narrower set is only decoded, never held.
  bool worth_reading(std::int64_t n, const RowSet* narrowed) const {
    if (exact_only_) return narrowed != nullptr || n <= read_limit_;
    if (n > read_limit_) return false;
    return narrowed == nullptr || n <= 256 * static_cast<std::int64_t>(narrowed->size()) + 4096;
  }

  // The rows of the grams in [first, last], only those in `within` when given.
  std::optional<RowSet> read(Gram first, Gram last, const RowSet* within) {
    RowSet out;
    if (!reader_.rowids(first, last, out, within)) failed_ = true;
    return out;
  }

  // The rows whose text holds the term (from its first character when
  // `anchored`), or a superset of them.
  std::optional<RowSet> term_rows(const TermGrams& grams, const RowSet* within, bool anchored) {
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
      std::sort(wanted.begin(), wanted.end());
      wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    }
    // From the shortest list on, each list is read only against the rows the
    // lists before it left.
    std::vector<std::pair<std::int64_t, Gram>> by_count;
    for (Gram g : wanted) by_count.emplace_back(count(g, g), g);
    std::sort(by_count.begin(), by_count.end());
    if (placed) return placed_rows(grams, cover, wanted, by_count, within, anchored);
    std::optional<RowSet> out;
    for (const auto& [n, g] : by_count) {
      if (out && out->empty()) break;
      const RowSet* narrowed = out ? &*out : within;
      if (!worth_reading(n, narrowed)) {
        exact_ = false;
        continue;
      }
      std::optional<RowSet> list = read(g, g, narrowed);
      if (failed_) return std::nullopt;
      out = std::move(list);
    }
    return out;
  }

  // The rows whose text holds the grams `wanted` (those at the offsets
  // `cover` of the term's sequence, sorted and distinct; `by_count` the same
  // with their counts, fewest first) at those offsets from one start (the
  // first character when `anchored`): the rows that hold them all, from the
  // shortest list on, then the places of each in those rows. With a list
  // left unread the rows are those holding the grams read, wherever.
  std::optional<RowSet> placed_rows(const TermGrams& grams, const std::vector<std::size_t>& cover,
                                    const std::vector<Gram>& wanted,
                                    const std::vector<std::pair<std::int64_t, Gram>>& by_count, const RowSet* within,
                                    bool anchored) {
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
    if (!out || out->empty() || !every_list) return out;
    RowSet& rows = *out;
    std::vector<RowPlaces> places(wanted.size());  // of wanted[i] in `rows`
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      RowSet held;
      // Every row holds every gram read: one that does not means a damaged file.
      if (!reader_.rows_with_places(wanted[i], &rows, held, places[i]) || held.size() != rows.size()) {
        failed_ = true;
        return std::nullopt;
      }
    }
    std::vector<std::size_t> which(cover.size());  // of the gram at cover[k] in `wanted`
    for (std::size_t k = 0; k < cover.size(); ++k) {
      which[k] = static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), grams.sequence[cover[k]]) -
                                          wanted.begin());
    }
    std::size_t kept = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      auto places_of = [&](std::size_t k) { return places[which[k]].of(r); };
      if (holds_at(cover, places_of, anchored)) rows[kept++] = rows[r];
    }
    rows.resize(kept);
    return out;
  }

  std::optional<RowSet> or_rows(const KeywordNode& node, const RowSet* within) {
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

// Whether the engine compares message_all's talker with a text value as
// the index's labels do: byte for byte, and only when it is stored as text.
// So the column must not turn a text into a number (its affinity is TEXT
// or BLOB), compare by a collation of its own, or hold text in UTF-16.
bool talkers_compared_as_text(const Connection& store) {
  auto type = prepare(store, "SELECT upper(type) FROM pragma_table_info('message_all') WHERE name = 'talker'");
  if (!type || type->step() != Step::Row) return false;
  const std::string declared = column::text_or_empty(*type, 0);
  auto has = [&declared](const char* part) { return declared.find(part) != std::string::npos; };
  // The engine's rules for a declared type's affinity, in their order.
  if (has("INT")) return false;
  const bool text = has("CHAR") || has("CLOB") || has("TEXT");
  if (!text && !declared.empty() && !has("BLOB")) return false;
  auto sql = prepare(store, "SELECT upper(sql) LIKE '%COLLATE%' FROM sqlite_schema WHERE type = 'table' AND "
                            "name = 'message_all'");
  if (!sql || sql->step() != Step::Row || column::int_or(*sql, 0, 1) != 0) return false;
  auto encoding = prepare(store, "PRAGMA encoding");
  return encoding && encoding->step() == Step::Row && column::text_or_empty(*encoding, 0) == "UTF-8";
}

// Whether the grams decide every term of `node` (see TermGrams::decides).
bool decided_by_grams(const KeywordNode& node) {
  if (node.kind == KeywordKind::Term) {
    const TermGrams grams = term_grams(node.text);
    return grams.decides && !grams.matches_everything();
  }
  return std::all_of(node.children.begin(), node.children.end(), decided_by_grams);
}

// Which rows are among `found` (ascending): a bitmap over their span, or
// where the rowids lie too far apart for one, a search in the list.
class Members {
 public:
  explicit Members(const RowSet& found) : found_(found) {
    if (found.empty()) return;
    first_ = found.front();
    const std::uint64_t span = to_span(found.back());
    if (span > (std::uint64_t{1} << 27)) return;
    bits_.assign(static_cast<std::size_t>(span / 64 + 1), 0);
    for (std::int64_t r : found) bits_[to_span(r) / 64] |= std::uint64_t{1} << (to_span(r) % 64);
  }
  bool has(std::int64_t rowid) const {
    if (found_.empty() || rowid < first_ || rowid > found_.back()) return false;
    if (bits_.empty()) return std::binary_search(found_.begin(), found_.end(), rowid);
    return (bits_[to_span(rowid) / 64] >> (to_span(rowid) % 64)) & 1;
  }

 private:
  std::uint64_t to_span(std::int64_t rowid) const {
    return static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(first_);
  }
  const RowSet& found_;
  std::int64_t first_ = 0;
  std::vector<std::uint64_t> bits_;
};

// The page of `page` among the rows `found` (exactly the matching rows of
// `chunks` outside `dirty`, ascending) and the matching rows past `covered`
// or within `dirty`, picked by the
// order keys of the index: the key blocks are visited newest first, and once
// the page is full with rows newer than a block's newest, no row of it or of
// the blocks after it can enter. Without bounds of time the total is the
// number of rows; with them, every block the bounds reach is read to count
// them. Nothing when the keys cannot order the rows (a chunk with a key that
// is not an integer, the tail unreadable), or when reading the keys would
// cost more than reading the candidates (more than `key_rows_per_read` rows
// of keys for each); `damaged` is set when the file disagrees with itself.
std::optional<IndexAnswer> exact_page(PostingsReader& reader, const std::vector<IndexChunk>& chunks,
                                      const RowSet& found, std::int64_t covered,
                                      const std::vector<RowidRange>& dirty, const PageRequest& page,
                                      std::int64_t key_rows_per_read, bool& damaged) {
  // The key blocks of the chunks that hold a row of `found`.
  std::vector<KeyBlock> blocks;
  std::size_t at = 0;
  for (const IndexChunk& c : chunks) {
    if (at == found.size() || found[at] <= c.after_rowid) break;
    if (found[at] > c.last_rowid) continue;
    while (at < found.size() && found[at] <= c.last_rowid) ++at;
    if (!reader.key_blocks(c, blocks)) {
      damaged = true;
      return std::nullopt;
    }
  }
  if (at != found.size()) {  // a posting outside every chunk
    damaged = true;
    return std::nullopt;
  }
  auto in_range = [&page](std::int64_t t) {
    return (!page.start || t >= *page.start) && (!page.end || t <= *page.end);
  };
  const bool bounded = page.start || page.end;
  // The blocks to visit: those that the bounds reach.
  std::vector<const KeyBlock*> visit;
  std::int64_t bounded_rows = 0;
  for (const KeyBlock& b : blocks) {
    if (!b.keyed) return std::nullopt;
    if ((page.start && b.max_time < *page.start) || (page.end && b.min_time > *page.end)) continue;
    visit.push_back(&b);
    bounded_rows += b.rows;
  }
  const std::int64_t budget =
      static_cast<std::int64_t>(found.size()) > INT64_MAX / std::max<std::int64_t>(key_rows_per_read, 1)
          ? INT64_MAX
          : static_cast<std::int64_t>(found.size()) * key_rows_per_read;
  // With bounds every block they reach is read for the total.
  if (bounded && bounded_rows > budget) return std::nullopt;

  const std::size_t wanted = static_cast<std::size_t>(std::max<std::int64_t>(page.offset, 0)) +
                             static_cast<std::size_t>(std::max<std::int64_t>(page.count, 0));
  std::vector<SortKey> best;  // a heap whose front is the last of the best `wanted` rows
  auto offer = [&](const SortKey& k) {
    if (best.size() < wanted) {
      best.push_back(k);
      std::push_heap(best.begin(), best.end(), comes_before);
    } else if (wanted > 0 && comes_before(k, best.front())) {
      std::pop_heap(best.begin(), best.end(), comes_before);
      best.back() = k;
      std::push_heap(best.begin(), best.end(), comes_before);
    }
  };

  auto tail = page.tail_matches ? page.tail_matches(covered, dirty) : std::optional<std::vector<SortKey>>();
  if (!tail) return std::nullopt;
  std::int64_t total = std::ssize(*tail) + (bounded ? 0 : std::ssize(found));
  for (const SortKey& k : *tail) offer(k);

  std::stable_sort(visit.begin(), visit.end(),
                   [](const KeyBlock* a, const KeyBlock* b) { return a->max_time > b->max_time; });
  const Members members(found);
  std::vector<SortKey> keys;
  std::int64_t decoded = 0;
  for (const KeyBlock* b : visit) {
    if (!bounded) {
      // Every block left is as old as this one or older.
      if (best.size() >= wanted && (wanted == 0 || b->max_time < best.front().create_time)) break;
      if (decoded > budget) return std::nullopt;
    }
    keys.clear();
    if (!reader.block_keys(*b, keys)) {
      damaged = true;
      return std::nullopt;
    }
    decoded += b->rows;
    for (const SortKey& k : keys) {
      if (!members.has(k.rowid) || !in_range(k.create_time)) continue;
      if (bounded) ++total;
      offer(k);
    }
  }

  std::sort(best.begin(), best.end(), comes_before);
  IndexAnswer out;
  out.total = total;
  for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(page.offset, 0)); i < best.size(); ++i) {
    out.rowids.push_back(best[i].rowid);
  }
  std::sort(out.rowids.begin(), out.rowids.end());
  return out;
}

}  // namespace

fs::path index_file_for(const fs::path& dir, const fs::path& store) {
  std::error_code ec;
  fs::path absolute = fs::absolute(store, ec);
  if (ec) absolute = store;
  std::ostringstream name;
  name << std::hex << std::setw(16) << std::setfill('0')
       << digest_bytes(platform::path_to_utf8(absolute.lexically_normal()));
  return dir / (name.str() + ".db");
}

// The builder's side: the lock, the open file and what it holds.
//
// What the builder knows of the store is a ledger of its pages at one
// generation. The chunks from the first up to `verified` describe every row
// of their ranges as it is at that generation, but for the rowids in
// `dirty`: those the pages show may have changed since the chunks were
// checked or written, and a search reads them from the store itself, as it
// reads the rows past the chunks. Each new generation's ledger is compared
// with the last one; the rowids of the pages that changed join `dirty`, and
// chunks whose dirty rows pile up are built again from the rows.
struct SearchIndex::Upkeep {
  platform::FileLock lock;
  Connection index;
  platform::FileStamp opened;  // the file `index` has open
  IndexState state;
  LabelTable labels;  // of the file, with those numbered for chunks not yet written
  std::optional<Clock::time_point> tail_seen;  // when rows first waited unindexed
  std::optional<PageLedger> ledger;
  std::uint64_t ledger_generation = 0;
  std::size_t verified = 0;
  std::vector<RowidRange> dirty;
  // In WAL mode, the rowids whose pages the last ledger found changed, for a
  // while after it was read: the ledger reads the WAL's frames, which lie
  // there a moment before the engine lets readers see their commit, so rows
  // read since may be of the moment before it. They stay dirty whatever such
  // rows show.
  std::vector<RowidRange> recent;
  Clock::time_point recent_since;
  // The generation whose stamp the file's proof matched (0 for none): every
  // chunk describes the store as it is then.
  std::uint64_t proven = 0;
  std::set<std::string> reported;
  int failed_rounds = 0;      // rounds in a row that failed
  int failures = 0;           // of them, those that failed on the index file
  bool failure_from_store = false;  // the failure at hand is the store's, not the file's

  // Nothing of the chunks is known to hold any more: all are checked again.
  void forget_chunks() {
    verified = 0;
    dirty.clear();
    recent.clear();
    proven = 0;
  }

  // Rows of (after, last] were read from the store and found as the chunks
  // hold them: no longer dirty, unless the last ledger found them changed
  // too recently.
  void checked(std::int64_t after, std::int64_t last) {
    dirty = unite_ranges(cut_range(dirty, after, last), clip_ranges(recent, after, last));
  }
};

SearchIndex::SearchIndex(SearchIndexOptions options)
    : options_(std::move(options)), upkeep_(std::make_unique<Upkeep>()) {}

SearchIndex::~SearchIndex() {
  {
    std::lock_guard<std::mutex> guard(sleep_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  {
    std::lock_guard<std::mutex> guard(published_mutex_);  // a search waiting for the builder stops waiting
  }
  published_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SearchIndex::resume() {
  auto opened = open_file();
  if (!opened) return fail(opened.error());
  return *opened && prove(observe());
}

void SearchIndex::start() {
  if (thread_.joinable()) return;
  (void)resume();
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void SearchIndex::run() {
  platform::lower_thread_priority();
  while (!stop_) {
    const Clock::time_point began = Clock::now();
    (void)maintain();
    // After failures the rounds come less often: 2 s, 4 s, ... up to about 8 minutes.
    // A change of the store cuts the pause short, unless rounds are failing:
    // seen by a search, or by the builder itself, which looks at the stamp
    // every `watch` (and no sooner than the round took, so that a store that
    // changes all the time leaves the builder idle half the time).
    const bool backing_off = upkeep_->failed_rounds > 0;
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = now + options_.poll * (1 << std::min(upkeep_->failed_rounds, 8));
    const Clock::duration look = std::max<Clock::duration>(options_.watch, now - began);
    auto woken = [this, backing_off] { return stop_.load() || (nudged_ && !backing_off); };
    std::unique_lock<std::mutex> lock(sleep_mutex_);
    while (!wake_.wait_until(lock, std::min(until, Clock::now() + look), woken) && Clock::now() < until) {
      if (backing_off) continue;
      lock.unlock();
      (void)observe();  // nudges the builder when the store changed
      lock.lock();
    }
    nudged_ = false;
  }
}

SearchIndex::Observation SearchIndex::observe() {
  std::string now = store_stamp(options_.store);
  Observation seen;
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(watch_mutex_);
    if (now.empty() || now != stamp_) {
      changed = !now.empty();
      stamp_ = std::move(now);
      ++generation_;
    }
    seen = {generation_, stamp_};
  }
  // The store changed: the builder checks the chunks again now rather than
  // at the end of its pause, since until it has every search reads it all.
  if (changed) {
    {
      std::lock_guard<std::mutex> guard(sleep_mutex_);
      nudged_ = true;
    }
    wake_.notify_all();
  }
  return seen;
}

std::shared_ptr<const SearchIndex::Published> SearchIndex::published() const {
  std::lock_guard<std::mutex> guard(published_mutex_);
  return published_;
}

void SearchIndex::publish(std::shared_ptr<const Published> p) {
  {
    std::lock_guard<std::mutex> guard(published_mutex_);
    published_ = std::move(p);
  }
  published_changed_.notify_all();
}

std::shared_ptr<const SearchIndex::Published> SearchIndex::wait_for(std::uint64_t generation) {
  std::unique_lock<std::mutex> lock(published_mutex_);
  // Only a running builder catches up; without one there is nothing to wait for.
  if (running_.load()) {
    published_changed_.wait_for(lock, options_.catch_up_wait, [&] {
      return stop_.load() || (published_ && published_->generation >= generation) || !last_error_.empty();
    });
  }
  return published_;
}

bool SearchIndex::publish_current() {
  Upkeep& u = *upkeep_;
  if (!u.ledger || observe().generation != u.ledger_generation) return false;
  std::vector<IndexChunk> chunks(u.state.chunks.begin(),
                                 u.state.chunks.begin() + static_cast<std::ptrdiff_t>(u.verified));
  const std::int64_t covered = chunks.empty() ? 0 : chunks.back().last_rowid;
  publish(std::make_shared<const Published>(
      Published{u.ledger_generation, std::move(chunks), clip_ranges(u.dirty, 0, covered)}));
  return true;
}

bool SearchIndex::ready() const {
  auto p = published();
  return p && !p->chunks.empty();
}

std::string SearchIndex::last_error() const {
  std::lock_guard<std::mutex> guard(published_mutex_);
  return last_error_;
}

Result<Connection, AppError> SearchIndex::open_store() {
  auto opened = open(options_.store, OpenMode::MessageStore);
  if (!opened) return err(from_store(opened.error()));
  return opened;
}

AppError SearchIndex::from_store(AppError e) {
  upkeep_->failure_from_store = true;
  return e;
}

bool SearchIndex::fail(const AppError& e) {
  Upkeep& u = *upkeep_;
  // Anything unexpected: nothing is published, the connection is dropped,
  // and the next round starts from the file again.
  publish(nullptr);
  u.index = Connection();
  u.ledger.reset();
  u.forget_chunks();
  ++u.failed_rounds;
  const bool file_failed = !u.failure_from_store;
  u.failure_from_store = false;
  const std::string text = e.text();
  {
    std::lock_guard<std::mutex> guard(published_mutex_);
    last_error_ = text;
  }
  // The store's own failures reach the user through every tool call; those
  // of the index and its file would go unseen.
  if (file_failed) {
    ++u.failures;
    if (u.reported.insert(text).second && options_.report) options_.report("搜索索引: " + text);
  }
  return false;
}

Result<bool, AppError> SearchIndex::open_file() {
  Upkeep& u = *upkeep_;
  const fs::path& file = options_.file;
  if (!u.lock.held()) {
    if (!platform::create_private_directories(file.parent_path())) {
      return err(AppError::message("无法创建目录 " + platform::display_path(file.parent_path())));
    }
    fs::path lock_path = file;
    lock_path += ".lock";
    u.lock = platform::try_lock_file(lock_path);
    if (!u.lock.held()) {
      // Another process keeps this index, or the folder cannot be written.
      if (!fs::exists(lock_path)) return err(AppError::message("无法写入 " + platform::display_path(lock_path)));
      return false;
    }
  }
  // The file at the path must still be the one the connection has open:
  // one removed or replaced under the process is opened anew.
  if (u.index.get() != nullptr) {
    const platform::FileStamp now = platform::file_stamp(file);
    if (!now.exists || now.id != u.opened.id) {
      publish(nullptr);
      u.index = Connection();
      u.forget_chunks();
    }
  }
  if (u.index.get() != nullptr) return true;

  publish(nullptr);
  auto open = [&file]() -> Result<Connection, AppError> {
    // The file holds what the messages say: it is created for its user alone,
    // and SQLite gives its WAL and shared-memory files the same mode.
    if (!platform::make_private_file(file, true)) {
      return err(AppError::message("无法创建 " + platform::display_path(file)));
    }
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::path side = file;
      side += suffix;
      (void)platform::make_private_file(side, false);
    }
    return open_index_file(file);
  };
  auto cannot_remove = [&file] { return AppError::message("无法删除 " + platform::display_path(file)); };
  // After failures in a row the file itself is suspect: it is written anew.
  if (u.failures >= 2) {
    drop_reader();
    if (!remove_index_file(file)) return err(cannot_remove());
  }
  const std::string store = store_text(options_);
  for (int attempt = 0;; ++attempt) {
    auto conn = open();
    if (conn) {
      u.index = std::move(conn).value();
      u.opened = platform::file_stamp(file);
      auto state = read_index_state(u.index);
      auto labels = state ? read_labels(u.index) : Result<std::vector<Label>, AppError>(err(state.error()));
      if (labels && state->store == store) {
        u.state = std::move(state).value();
        u.labels.assign(*labels);
        break;
      }
      if (labels && state->store.empty()) {  // a new file: it records its store
        MORVANE_TRY(reset_index(u.index, store));
        u.state = IndexState{store, {}, {}};
        u.labels = LabelTable();
        break;
      }
      u.index = Connection();
      if (attempt > 0) return err(labels ? AppError::message("index of another store") : labels.error());
    } else if (attempt > 0) {
      return err(conn.error());
    }
    // Another store's index, or one built while other chats were hidden
    // (whose free pages may still hold their rows), not a file of this
    // format, or a damaged one: removed and created anew.
    drop_reader();
    if (!remove_index_file(file)) return err(conn ? cannot_remove() : conn.error());
  }
  u.forget_chunks();
  return true;
}

bool SearchIndex::prove(const Observation& seen) {
  Upkeep& u = *upkeep_;
  if (u.state.proof.empty() || u.state.chunks.empty()) return false;
  if (seen.stamp != u.state.proof) return false;
  u.proven = seen.generation;
  publish(std::make_shared<const Published>(Published{seen.generation, u.state.chunks, {}}));
  return true;
}

Status<AppError> SearchIndex::start_over() {
  Upkeep& u = *upkeep_;
  publish(nullptr);
  if (auto s = reset_index(u.index, store_text(options_)); !s) return s;
  u.state = IndexState{store_text(options_), {}, {}};
  u.labels = LabelTable();
  u.forget_chunks();
  return Unit{};
}

Status<AppError> SearchIndex::rebuild_chunk(const Connection& source, std::size_t i) {
  Upkeep& u = *upkeep_;
  const IndexChunk old = u.state.chunks[i];
  ChunkBuilder chunk(old.after_rowid, options_.key_block_rows, u.labels);
  auto read = for_each_row(source, old.after_rowid, old.last_rowid, options_.hidden_chats,
                           [this] { return keep_going(); },
                           [&chunk](const StoredRow& r) {
                             chunk.add(r);
                             return true;
                           });
  if (!read) return err(from_store(read.error()));
  chunk.finish(old.last_rowid);  // the bounds stay, whatever rows lie within them now
  auto written = write_chunk(u.index, chunk.chunk, chunk.parts, u.labels, [this] { return keep_going(); }, old.id);
  MORVANE_TRY(written);
  u.state.chunks[i] = *written;
  u.state.proof.clear();
  return Unit{};
}

Result<bool, AppError> SearchIndex::read_ledger() {
  Upkeep& u = *upkeep_;
  auto opened = open_store();
  MORVANE_TRY(opened);
  // More connections read shares of the pages at once; without them one does.
  std::size_t readers = options_.ledger_readers;
  if (readers == 0) readers = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  std::vector<Connection> helpers;
  for (std::size_t i = 1; i < readers; ++i) {
    auto helper = open(options_.store, OpenMode::MessageStore);
    if (!helper) break;  // fewer then: not a failure of the round
    helpers.push_back(std::move(helper).value());
  }
  // The pieces are of one moment when the stamp held from before the first
  // to after the last.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A writer's transaction under way commits soon: the pages are read
    // after it rather than before it and again after.
    for (const Clock::time_point until = Clock::now() + options_.writer_wait; Clock::now() < until && keep_going();) {
      auto locked = store_write_locked(*opened);
      if (!locked || !*locked) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const Observation before = observe();
    auto ledger = read_page_ledger(*opened, [this] { return keep_going(); }, u.ledger ? &*u.ledger : nullptr,
                                   PageReading{helpers});
    // Pieces of different moments may not fit together (a leaf of one moment
    // split in the next): whatever came of them, they are read again.
    if (observe().generation != before.generation) continue;
    // Pages of a commit the engine did not let the transaction see yet: read again.
    if (!ledger && ledger.error().kind == ErrorKind::Busy && ledger.error().code == 0) continue;
    if (!ledger) return err(from_store(ledger.error()));
    if (u.ledger && u.ledger_generation != before.generation) {
      // What changed since the last ledger is read from the store from now on.
      std::vector<RowidRange> changed = changed_rowids(*u.ledger, *ledger);
      u.dirty = unite_ranges(u.dirty, clip_ranges(changed, 0, u.state.covered()));
      u.recent = ledger->wal.present ? std::move(changed) : std::vector<RowidRange>{};
      u.recent_since = Clock::now();
    } else if (!u.ledger) {
      // The first ledger: the chunks are taken as they stand only when the
      // file's proof held in this very generation.
      u.verified = u.proven == before.generation ? u.state.chunks.size() : 0;
      u.dirty.clear();
    }
    u.ledger = std::move(ledger).value();
    u.ledger_generation = before.generation;
    return true;
  }
  return false;
}

Result<bool, AppError> SearchIndex::check_chunk(const Connection& source, std::size_t i) {
  Upkeep& u = *upkeep_;
  for (int attempt = 0; attempt < 2 && keep_going(); ++attempt) {
    // The rows of the chunk, read within the ledger's generation.
    if (observe().generation != u.ledger_generation) return false;
    const IndexChunk c = u.state.chunks[i];
    std::uint64_t digest = 0;
    std::int64_t count = 0;
    auto read = for_each_row(source, c.after_rowid, c.last_rowid, options_.hidden_chats, [this] { return keep_going(); },
                             [&](const StoredRow& r) {
                               digest += digest_of(r);
                               ++count;
                               return true;
                             });
    if (!read) return err(from_store(read.error()));
    if (observe().generation != u.ledger_generation) return false;
    if (digest == c.digest && count == c.rows) {
      u.checked(c.after_rowid, c.last_rowid);
      return true;
    }
    // Rows of this chunk changed (rewritten, deleted, added below its end, or
    // a rowid taken by another row): the chunk is built again in its place.
    // Until its rows are seen to be what it holds, they are all read from
    // the store.
    u.dirty = unite_ranges(u.dirty, {{c.after_rowid, c.last_rowid}});
    MORVANE_TRY(rebuild_chunk(source, i));
    if (i < u.verified) (void)publish_current();
  }
  return false;
}

Status<AppError> SearchIndex::verify() {
  Upkeep& u = *upkeep_;
  auto opened = open_store();
  MORVANE_TRY(opened);
  for (int missed = 0; u.verified < u.state.chunks.size() && keep_going();) {
    MORVANE_ASSIGN_OR_RETURN(bool checked, check_chunk(*opened, u.verified));
    if (checked) {
      ++u.verified;
      (void)publish_current();
      continue;
    }
    // The store changed meanwhile: what changed joins the dirty rowids, and
    // the chunk is read again in the new generation.
    if (++missed > 8) return Unit{};
    MORVANE_ASSIGN_OR_RETURN(bool caught_up, read_ledger());
    if (!caught_up) return Unit{};
    (void)publish_current();
  }
  return Unit{};
}

Status<AppError> SearchIndex::clean_dirty(bool all) {
  Upkeep& u = *upkeep_;
  if (!all && std::ssize(u.dirty) <= options_.max_dirty_ranges && ranges_width(u.dirty) <= options_.max_dirty_rows) {
    return Unit{};
  }
  auto opened = open_store();
  MORVANE_TRY(opened);
  for (std::size_t i = 0; i < u.verified && !u.dirty.empty() && keep_going(); ++i) {
    const IndexChunk c = u.state.chunks[i];
    if (clip_ranges(u.dirty, c.after_rowid, c.last_rowid).empty()) continue;
    MORVANE_ASSIGN_OR_RETURN(bool checked, check_chunk(*opened, i));
    (void)publish_current();
    if (!checked) return Unit{};  // the next round catches up first
  }
  return Unit{};
}

Status<AppError> SearchIndex::index_tail() {
  Upkeep& u = *upkeep_;
  auto opened = open_store();
  MORVANE_TRY(opened);
  const Connection& source = *opened;
  // Rows appended since: a few are read by the searches themselves until
  // enough of them wait, or they have waited long enough.
  auto top = max_rowid(source);
  if (!top) return err(from_store(top.error()));
  const std::int64_t tail = *top - u.state.covered();
  if (tail <= 0) {
    u.tail_seen.reset();
    return Unit{};
  }
  const Clock::time_point now = Clock::now();
  if (!u.tail_seen) u.tail_seen = now;
  if (tail < options_.flush_rows && now - *u.tail_seen < options_.flush_after) return Unit{};
  if (observe().generation != u.ledger_generation) return Unit{};  // the next round catches up first

  auto chunk = std::make_unique<ChunkBuilder>(u.state.covered(), options_.key_block_rows, u.labels);
  auto flush = [&]() -> Status<AppError> {
    if (chunk->chunk.rows == 0) return Unit{};
    chunk->finish(chunk->chunk.last_rowid);
    auto written = write_chunk(u.index, chunk->chunk, chunk->parts, u.labels, [this] { return keep_going(); });
    MORVANE_TRY(written);
    u.state.chunks.push_back(*written);
    // Rows read in the ledger's generation describe it; rows read across a
    // commit are read from the store until a later round checks them.
    if (observe().generation != u.ledger_generation) {
      u.dirty = unite_ranges(u.dirty, {{written->after_rowid, written->last_rowid}});
    }
    u.dirty = unite_ranges(u.dirty, clip_ranges(u.recent, written->after_rowid, written->last_rowid));
    ++u.verified;
    chunk = std::make_unique<ChunkBuilder>(written->last_rowid, options_.key_block_rows, u.labels);
    (void)publish_current();
    return Unit{};
  };
  Status<AppError> flushed = Unit{};
  auto read = for_each_row(source, u.state.covered(), *top, options_.hidden_chats, [this] { return keep_going(); },
                           [&](const StoredRow& r) {
                             chunk->add(r);
                             if (chunk->memory() >= options_.memory_budget ||
                                 chunk->chunk.rows >= options_.chunk_rows) {
                               flushed = flush();
                             }
                             return flushed.ok();
                           });
  // Stopping the builder is not a failure.
  if (!keep_going()) return Unit{};
  if (!flushed) return flushed;
  if (!read) return err(from_store(read.error()));
  if (auto s = flush(); !s) return keep_going() ? s : Unit{};
  u.tail_seen.reset();
  return Unit{};
}

Status<AppError> SearchIndex::merge_tail() {
  Upkeep& u = *upkeep_;
  // Small chunks at the end are merged before there are many to read.
  std::size_t small = 0;
  while (small < u.state.chunks.size() && u.state.chunks[u.state.chunks.size() - 1 - small].rows < kSmallChunkRows) {
    ++small;
  }
  if (small < kSmallChunksMerged) return Unit{};
  std::vector<IndexChunk> merged(u.state.chunks.end() - static_cast<std::ptrdiff_t>(small), u.state.chunks.end());
  if (auto s = merge_chunks(u.index, merged, options_.key_block_rows, [this] { return keep_going(); }); !s) {
    return keep_going() ? s : Unit{};
  }
  auto state = read_index_state(u.index);
  MORVANE_TRY(state);
  u.state = std::move(state).value();
  u.verified = u.state.chunks.size();  // merged from chunks that all were
  (void)publish_current();
  return Unit{};
}

bool SearchIndex::maintain() {
  Upkeep& u = *upkeep_;
  u.failure_from_store = false;
  auto opened = open_file();
  if (!opened) return fail(opened.error());
  if (!*opened) return false;  // another process keeps this index
  if (damaged_.exchange(false)) {
    if (auto s = start_over(); !s) return fail(s.error());
  }

  // A commit the last ledger found is seen by every reader well before this:
  // the rows that stayed dirty for it are checked once more.
  bool settled = false;
  if (!u.recent.empty() && Clock::now() - u.recent_since > kRecentCommit) {
    u.recent.clear();
    settled = true;
  }
  // The store's pages now, and the rowids that changed since the last look.
  if (!u.ledger || observe().generation != u.ledger_generation) {
    auto caught_up = read_ledger();
    if (!caught_up) return keep_going() ? fail(caught_up.error()) : false;
    if (!*caught_up) return false;  // the store kept changing: the next round tries again
  }
  (void)publish_current();
  if (auto s = verify(); !s) return keep_going() ? fail(s.error()) : false;
  if (!keep_going()) return false;
  // Searches wait for the ledger of each new generation: it comes before
  // each of the longer steps.
  auto catch_up = [&]() -> Status<AppError> {
    if (observe().generation == u.ledger_generation) return Unit{};
    MORVANE_ASSIGN_OR_RETURN(bool caught_up, read_ledger());
    if (caught_up) (void)publish_current();
    return Unit{};
  };
  if (u.verified == u.state.chunks.size()) {
    if (auto s = catch_up(); !s) return keep_going() ? fail(s.error()) : false;
    if (auto s = index_tail(); !s) return fail(s.error());
    if (auto s = catch_up(); !s) return keep_going() ? fail(s.error()) : false;
    if (auto s = merge_tail(); !s) return fail(s.error());
    if (auto s = catch_up(); !s) return keep_going() ? fail(s.error()) : false;
    if (auto s = clean_dirty(settled); !s) return keep_going() ? fail(s.error()) : false;
  }

  // Every chunk checked and nothing dirty in a generation that still holds:
  // the stamp of this moment proves the index to the next process, as long
  // as the store keeps it.
  const bool whole = publish_current() && u.verified == u.state.chunks.size() && !u.state.chunks.empty();
  if (whole && u.dirty.empty()) {
    const Observation now = observe();
    if (now.generation == u.ledger_generation && now.stamp != u.state.proof) {
      if (auto s = write_proof(u.index, now.stamp); !s) return fail(s.error());
      u.state.proof = now.stamp;
    }
  }
  if (u.state.chunks.empty()) publish(nullptr);
  u.failures = 0;
  u.failed_rounds = 0;
  {
    std::lock_guard<std::mutex> guard(published_mutex_);
    last_error_.clear();
  }
  return whole;
}

const Connection* SearchIndex::reader() {
  const platform::FileStamp now = platform::file_stamp(options_.file);
  if (!now.exists) {
    reader_ = Connection();
    return nullptr;
  }
  if (reader_.get() != nullptr && now.id == reader_file_.id) return &reader_;
  reader_ = Connection();
  auto opened = open(options_.file, OpenMode::ReadOnly);
  if (!opened) return nullptr;
  // Enough pages for the lists and keys of the searches that follow each other.
  if (!exec(*opened, "PRAGMA cache_size = -32768")) return nullptr;
  reader_ = std::move(opened).value();
  reader_file_ = now;
  return &reader_;
}

void SearchIndex::drop_reader() {
  std::lock_guard<std::mutex> guard(reader_mutex_);
  reader_ = Connection();
}

std::optional<std::vector<std::int64_t>> SearchIndex::candidates(const KeywordNode& root, const Connection& store,
                                                                bool* store_moved) {
  auto found = narrow(&root, IndexScope{}, store, nullptr, store_moved);
  if (!found) return std::nullopt;
  return std::move(found->rowids);
}

std::optional<IndexAnswer> SearchIndex::answer(const KeywordNode* root, const IndexScope& scope,
                                               const Connection& store, const PageRequest& page, bool* store_moved) {
  return narrow(root, scope, store, &page, store_moved);
}

std::optional<IndexAnswer> SearchIndex::narrow(const KeywordNode* root, const IndexScope& scope,
                                               const Connection& store, const PageRequest* page, bool* store_moved) {
  auto moved = [store_moved] {
    if (store_moved != nullptr) *store_moved = true;
    return std::nullopt;
  };
  auto p = published();
  if (!p || p->chunks.empty()) return std::nullopt;
  Observation before = observe();
  // The store changed since the chunks were published: the builder reads
  // its pages again, and this search waits for it rather than read it all.
  // (The caller's transaction has not read yet: its moment comes after.)
  if (before.generation != p->generation) {
    p = wait_for(before.generation);
    // Not caught up in time: the whole table is read, without waiting again.
    if (!p || p->generation < before.generation) return std::nullopt;
    before = observe();
  }
  if (!p || p->chunks.empty()) return std::nullopt;
  if (p->generation != before.generation) return moved();

  std::lock_guard<std::mutex> reading(reader_mutex_);
  const Connection* index = reader();
  if (index == nullptr) return std::nullopt;
  ReadTransaction snapshot(*index);
  if (!snapshot.open()) return std::nullopt;
  // The file must still hold the chunks that were published.
  auto state = read_index_state(*index);
  if (!state) {
    damaged_ = true;
    return std::nullopt;
  }
  if (state->store != store_text(options_) || state->chunks.size() < p->chunks.size() ||
      !std::equal(p->chunks.begin(), p->chunks.end(), state->chunks.begin())) {
    return std::nullopt;
  }

  // The first read of the caller's transaction: its moment lies within the
  // generation only if the stamp has not changed since.
  auto top = max_rowid(store);
  if (!top) return std::nullopt;
  if (observe().generation != p->generation) return moved();
  // The chunks cover rowids from 1 on: a row below them is in none.
  auto least = min_rowid(store);
  if (!least || *least < 1) return std::nullopt;

  const std::int64_t covered = p->chunks.back().last_rowid;
  // The rows past the chunks and the dirty ones are read by the search
  // itself: as candidates while they are few; beyond that only for an exact
  // answer, whose rows there the statement finds by its condition over their
  // ranges. So while the builder checks the chunks after a change, or builds
  // them, a search that the grams decide reads only the rows not yet checked.
  const std::int64_t unchecked = std::max<std::int64_t>(*top - covered, 0) + ranges_width(p->dirty);
  const bool long_tail = unchecked > options_.max_tail;
  if (long_tail && page == nullptr) return std::nullopt;

  std::int64_t rows = std::max<std::int64_t>(*top - covered, 0);
  for (const IndexChunk& c : p->chunks) rows += c.rows;
  const auto limit = static_cast<std::int64_t>(std::ceil(options_.max_share * static_cast<double>(rows)));

  auto reader = PostingsReader::open(*index, p->chunks);
  if (!reader) return std::nullopt;
  // A keyword the grams decide, in a scope the labels and places decide, is
  // counted and paged from the index whatever share of the rows it matches
  // (up to max_exact_rows); other searches get candidates that they read,
  // worth it only while they are few.
  const bool talkers_decided = scope.talkers.empty() || talkers_compared_as_text(store);
  const bool decided = page != nullptr && (root == nullptr || decided_by_grams(*root)) && !scope.undecided &&
                       talkers_decided && (!scope.prefix || term_grams(*scope.prefix).decides);
  const std::int64_t exact_limit = decided ? std::max(limit, options_.max_exact_rows) : limit;
  Planner planner(*reader, exact_limit, decided);
  std::vector<Planner::Part> parts;
  if (root != nullptr) parts.push_back(planner.part(*root));
  if (!scope.talkers.empty() && talkers_decided) {
    std::vector<std::int64_t> labels;
    for (const std::string& talker : scope.talkers) {
      auto label = reader->talker_label(talker);
      if (!label) {
        damaged_ = true;
        return std::nullopt;
      }
      if (*label) labels.push_back(**label);
    }
    parts.push_back(planner.any_label(std::move(labels)));
  }
  if (scope.prefix) parts.push_back(planner.prefix(*scope.prefix));
  if (!scope.kinds.empty()) {
    auto types = reader->local_type_labels();
    if (!types) {
      damaged_ = true;
      return std::nullopt;
    }
    std::vector<std::int64_t> labels;
    for (const Label& l : *types) {
      const LocalType type = split_local_type(l.local_type);
      const std::string_view kind = message_kind(type.base, type.sub);
      if (std::find(scope.kinds.begin(), scope.kinds.end(), kind) != scope.kinds.end()) labels.push_back(l.id);
    }
    parts.push_back(planner.any_label(std::move(labels)));
  }
  // What the index cannot judge the search's condition does, on candidates.
  if (scope.undecided || !talkers_decided) planner.undecided();
  if (parts.empty()) return std::nullopt;
  std::optional<RowSet> found = planner.all_of(std::move(parts));
  if (planner.failed()) {
    damaged_ = true;
    return std::nullopt;
  }
  if (!found) return std::nullopt;
  // Dirty rows are judged from the store, never from the chunks.
  if (!p->dirty.empty()) std::erase_if(*found, [&p](std::int64_t r) { return in_ranges(p->dirty, r); });
  const bool exact = planner.exact() && std::ssize(*found) <= exact_limit;
  if (long_tail && !exact) return std::nullopt;

  if (page && exact) {
    bool damaged = false;
    std::optional<IndexAnswer> answer =
        exact_page(*reader, p->chunks, *found, covered, p->dirty, *page, options_.key_rows_per_read, damaged);
    if (damaged) {
      damaged_ = true;
      return std::nullopt;
    }
    if (answer) return answer;
  }
  if (long_tail || std::ssize(*found) + unchecked > limit) return std::nullopt;

  if (unchecked > 0) {
    // Each range by a statement of its own, so that each is a range of the rowid.
    auto st = prepare(store, "SELECT rowid FROM message_all WHERE rowid > ?1 AND rowid <= ?2 ORDER BY rowid");
    if (!st) return std::nullopt;
    std::vector<RowidRange> ranges = p->dirty;
    ranges.push_back({covered, INT64_MAX});
    RowSet more;
    for (const RowidRange& r : ranges) {
      st->reset();
      if (!st->bind_int64(1, r.after) || !st->bind_int64(2, r.last)) return std::nullopt;
      for (;;) {
        const Step step = st->step();
        if (step == Step::Done) break;
        if (step == Step::Error) return std::nullopt;
        more.push_back(column::int_or(*st, 0, 0));
      }
    }
    *found = unite(*found, more);
  }
  return IndexAnswer{std::move(*found), std::nullopt};
}

}  // namespace morvane
