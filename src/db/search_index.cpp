#include "db/search_index.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "db/index_file.h"
#include "db/index_grams.h"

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

std::string store_text(const fs::path& store) { return platform::path_to_utf8(store); }

// One row as the index reads it.
struct StoredRow {
  std::int64_t rowid = 0;
  int value_class = 0;
  bool comparable = false;  // LIKE can match it at all
  std::string text;
};

// Reads up to kReadBatch rows with rowid in (after, upto], ascending.
Status<AppError> read_rows(const Connection& store, std::int64_t after, std::int64_t upto,
                           std::vector<StoredRow>& out) {
  out.clear();
  auto st = prepare(store, "SELECT rowid, message_content FROM message_all WHERE rowid > ?1 AND rowid <= ?2 "
                           "ORDER BY rowid LIMIT ?3");
  if (!st) return err(st.error());
  if (auto b = st->bind_int64(1, after); !b) return b;
  if (auto b = st->bind_int64(2, upto); !b) return b;
  if (auto b = st->bind_int64(3, kReadBatch); !b) return b;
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
    out.push_back(std::move(row));
  }
}

std::uint64_t digest_of(const StoredRow& row) {
  return row_digest(row.rowid, row.value_class, row.comparable ? std::string_view(row.text) : std::string_view());
}

// The digest of the row at `rowid`, or nothing when there is no such row.
Result<std::optional<std::uint64_t>, AppError> row_digest_at(const Connection& store, std::int64_t rowid) {
  std::vector<StoredRow> rows;
  if (auto s = read_rows(store, rowid - 1, rowid, rows); !s) return err(s.error());
  if (rows.empty()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(digest_of(rows.front()));
}

Result<std::int64_t, AppError> max_rowid(const Connection& store) {
  auto st = prepare(store, "SELECT MAX(rowid) FROM message_all");
  if (!st) return err(st.error());
  if (st->step() != Step::Row) return err(st->error());
  return column::int_or(*st, 0, 0);
}

// Whether the row at the end of the index is still the row it indexed: a
// store that was replaced, rewritten or cut back fails this.
Result<bool, AppError> end_still_matches(const Connection& store, const IndexState& state) {
  if (state.chunks.empty()) return true;
  auto d = row_digest_at(store, state.covered());
  if (!d) return err(d.error());
  return d->has_value() && **d == state.chunks.back().last_digest;
}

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

// Works out the candidate rows of a keyword tree from the postings. Every
// answer is a superset of the rows that match: an AND may leave out a child
// that would cost more to read than it saves, an OR may not. Nothing
// (std::nullopt) stands for "every row".
class Planner {
 public:
  Planner(PostingsReader& reader, std::int64_t limit) : reader_(reader), limit_(limit), read_limit_(limit * 4) {}

  bool failed() const { return failed_; }

  std::int64_t estimate(const KeywordNode& node) {
    switch (node.kind) {
      case KeywordKind::Term: {
        const TermGrams grams = term_grams(node.text);
        if (grams.matches_everything()) return INT64_MAX;
        if (grams.lead) return count(first_gram_of(*grams.lead), last_gram_of(*grams.lead));
        std::int64_t least = INT64_MAX;
        for (Gram g : grams.pairs) least = std::min(least, count(g, g));
        return least;
      }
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

  std::optional<RowSet> rows(const KeywordNode& node) {
    if (failed_) return std::nullopt;
    switch (node.kind) {
      case KeywordKind::Term: return term_rows(node.text);
      case KeywordKind::And: return and_rows(node);
      case KeywordKind::Or: return or_rows(node);
    }
    return std::nullopt;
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

  // Reading a list is worth it while it is not much longer than what it narrows.
  bool worth_reading(std::int64_t n, const std::optional<RowSet>& narrowed) const {
    if (n > read_limit_) return false;
    return !narrowed || n <= 64 * static_cast<std::int64_t>(narrowed->size()) + 4096;
  }

  std::optional<RowSet> read(Gram first, Gram last) {
    RowSet out;
    if (!reader_.rowids(first, last, out)) failed_ = true;
    return out;
  }

  std::optional<RowSet> term_rows(const std::string& term) {
    const TermGrams grams = term_grams(term);
    if (grams.matches_everything()) return std::nullopt;
    if (grams.lead) {
      // The count of a range counts a row once for each of its grams there;
      // past the limit it is not worth a closer look.
      const Gram first = first_gram_of(*grams.lead), last = last_gram_of(*grams.lead);
      if (count(first, last) > limit_) return std::nullopt;
      return read(first, last);
    }
    std::vector<std::pair<std::int64_t, Gram>> by_count;
    for (Gram g : grams.pairs) by_count.emplace_back(count(g, g), g);
    std::sort(by_count.begin(), by_count.end());
    std::optional<RowSet> out;
    for (const auto& [n, g] : by_count) {
      if (out && out->empty()) break;
      if (!worth_reading(n, out)) continue;
      std::optional<RowSet> list = read(g, g);
      if (failed_) return std::nullopt;
      out = out ? intersect(*out, *list) : std::move(list);
    }
    return out;
  }

  std::optional<RowSet> and_rows(const KeywordNode& node) {
    std::vector<std::pair<std::int64_t, const KeywordNode*>> by_estimate;
    for (const KeywordNode& c : node.children) by_estimate.emplace_back(estimate(c), &c);
    std::stable_sort(by_estimate.begin(), by_estimate.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::optional<RowSet> out;
    for (const auto& [n, child] : by_estimate) {
      if (out && out->empty()) break;
      if (!worth_reading(n, out)) continue;
      std::optional<RowSet> part = rows(*child);
      if (failed_) return std::nullopt;
      if (!part) continue;  // this child narrows nothing; the others still do
      out = out ? intersect(*out, *part) : std::move(part);
    }
    return out;
  }

  std::optional<RowSet> or_rows(const KeywordNode& node) {
    if (estimate(node) > read_limit_) return std::nullopt;
    RowSet out;
    for (const KeywordNode& c : node.children) {
      std::optional<RowSet> part = rows(c);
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

  PostingsReader& reader_;
  std::int64_t limit_;
  std::int64_t read_limit_;
  bool failed_ = false;
  std::unordered_map<std::pair<Gram, Gram>, std::int64_t, PairHash> counts_;
};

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
struct SearchIndex::Upkeep {
  platform::FileLock lock;
  Connection index;
  IndexState state;
  bool checked = false;                       // the chunks were compared with the store in this process
  std::optional<Clock::time_point> tail_seen;  // when rows first waited unindexed
};

SearchIndex::SearchIndex(SearchIndexOptions options)
    : options_(std::move(options)), upkeep_(std::make_unique<Upkeep>()) {}

SearchIndex::~SearchIndex() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SearchIndex::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void SearchIndex::run() {
  platform::lower_thread_priority();
  while (!stop_) {
    (void)maintain();
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, options_.poll, [this] { return stop_.load(); });
  }
}

bool SearchIndex::keep_going() {
  // Tool calls have the machine to themselves while they run.
  while (!stop_ && options_.calls_in_flight != nullptr && options_.calls_in_flight->load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return !stop_;
}

bool SearchIndex::maintain() {
  Upkeep& u = *upkeep_;
  auto give_up = [&] {
    // Anything unexpected: drop the connection; the next round starts over.
    u.index = Connection();
    u.checked = false;
    return false;
  };
  if (!u.lock.held()) {
    std::error_code ec;
    fs::create_directories(options_.file.parent_path(), ec);
    fs::path lock_path = options_.file;
    lock_path += ".lock";
    u.lock = platform::try_lock_file(lock_path);
    if (!u.lock.held()) return false;  // another process keeps this index
  }
  const std::string store = store_text(options_.store);
  if (u.index.get() == nullptr) {
    auto conn = open_index_file(options_.file);
    if (!conn) {
      if (!remove_index_file(options_.file)) return false;
      conn = open_index_file(options_.file);
      if (!conn) return false;
    }
    u.index = std::move(conn).value();
    auto state = read_index_state(u.index);
    if (!state || state->store != store) {
      if (!reset_index(u.index, store)) return give_up();
      state = IndexState{store, {}};
    }
    u.state = std::move(state).value();
    u.checked = u.state.chunks.empty();
  }

  auto opened = open_message_store(options_.store);
  if (!opened) return give_up();
  const Connection& source = *opened;
  auto start_over = [&]() -> bool {
    if (!reset_index(u.index, store)) return false;
    u.state.chunks.clear();
    u.checked = true;
    return true;
  };

  // The end of the index against the store, then (once per process) every chunk.
  auto end_ok = end_still_matches(source, u.state);
  if (!end_ok) return give_up();
  if (!*end_ok && !start_over()) return give_up();
  if (!u.checked) {
    std::vector<StoredRow> rows;
    bool same = true;
    for (const IndexChunk& c : u.state.chunks) {
      std::uint64_t digest = 0;
      std::int64_t count = 0;
      for (std::int64_t after = c.after_rowid;;) {
        if (!keep_going()) return false;
        if (!read_rows(source, after, c.last_rowid, rows)) return give_up();
        if (rows.empty()) break;
        for (const StoredRow& r : rows) digest += digest_of(r);
        count += static_cast<std::int64_t>(rows.size());
        after = rows.back().rowid;
      }
      same = digest == c.digest && count == c.rows;
      if (!same) break;
    }
    if (!same && !start_over()) return give_up();
    u.checked = true;
  }
  ready_ = true;

  // Rows appended since: a few are read by the searches themselves until
  // enough of them wait, or they have waited long enough.
  auto top = max_rowid(source);
  if (!top) return give_up();
  const std::int64_t tail = *top - u.state.covered();
  if (tail <= 0) {
    u.tail_seen.reset();
  } else {
    const Clock::time_point now = Clock::now();
    if (!u.tail_seen) u.tail_seen = now;
    if (tail >= options_.flush_rows || now - *u.tail_seen >= options_.flush_after) {
      PostingsBuilder postings;
      IndexChunk chunk{0, u.state.covered(), u.state.covered(), 0, 0, 0};
      std::vector<StoredRow> rows;
      std::vector<Gram> grams;
      auto flush = [&]() -> bool {
        if (chunk.rows == 0) return true;
        auto written = write_chunk(u.index, chunk, postings, [this] { return keep_going(); });
        if (!written) return false;
        u.state.chunks.push_back(*written);
        postings.clear();
        chunk = IndexChunk{0, written->last_rowid, written->last_rowid, 0, 0, 0};
        return true;
      };
      for (std::int64_t after = u.state.covered();;) {
        if (!keep_going()) return true;
        if (!read_rows(source, after, *top, rows)) return give_up();
        if (rows.empty()) break;
        std::size_t n = 0;
        for (const StoredRow& r : rows) {
          if ((++n & 255) == 0 && !keep_going()) return true;
          const std::uint64_t d = digest_of(r);
          chunk.digest += d;
          chunk.last_digest = d;
          chunk.last_rowid = r.rowid;
          ++chunk.rows;
          if (r.comparable) {
            text_grams(r.text, grams);
            postings.add(r.rowid, grams);
          }
        }
        after = rows.back().rowid;
        if (postings.memory() >= options_.memory_budget && !flush()) return stop_ ? true : give_up();
      }
      if (!flush()) return stop_ ? true : give_up();
      u.tail_seen.reset();
    }
  }

  // Small chunks at the end are merged before there are many to read.
  std::size_t small = 0;
  while (small < u.state.chunks.size() && u.state.chunks[u.state.chunks.size() - 1 - small].rows < kSmallChunkRows) {
    ++small;
  }
  if (small >= kSmallChunksMerged) {
    std::vector<IndexChunk> merged(u.state.chunks.end() - static_cast<std::ptrdiff_t>(small), u.state.chunks.end());
    if (!merge_chunks(u.index, merged, [this] { return keep_going(); })) return stop_ ? true : give_up();
    auto state = read_index_state(u.index);
    if (!state) return give_up();
    u.state = std::move(state).value();
  }
  return true;
}

std::optional<std::vector<std::int64_t>> SearchIndex::candidates(const KeywordNode& root, const Connection& store) {
  if (!ready_) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(options_.file, ec)) return std::nullopt;
  auto index = open_plain_readonly(options_.file);
  if (!index) return std::nullopt;
  ReadTransaction snapshot(*index);
  if (!snapshot.open()) return std::nullopt;
  auto state = read_index_state(*index);
  if (!state || state->store != store_text(options_.store)) return std::nullopt;

  // The index is usable only while its last row is still the store's, and
  // only a few rows lie beyond it.
  auto end_ok = end_still_matches(store, *state);
  if (!end_ok || !*end_ok) return std::nullopt;
  auto top = max_rowid(store);
  if (!top) return std::nullopt;
  const std::int64_t covered = state->covered();
  const std::int64_t tail = *top - covered;
  if (tail < 0 || tail > options_.max_tail) return std::nullopt;

  std::int64_t rows = tail;
  for (const IndexChunk& c : state->chunks) rows += c.rows;
  const auto limit = static_cast<std::int64_t>(std::ceil(options_.max_share * static_cast<double>(rows)));

  auto reader = PostingsReader::open(*index, state->chunks);
  if (!reader) return std::nullopt;
  Planner planner(*reader, limit);
  std::optional<RowSet> found = planner.rows(root);
  if (planner.failed() || !found) return std::nullopt;
  if (static_cast<std::int64_t>(found->size()) + tail > limit) return std::nullopt;

  if (tail > 0) {
    auto st = prepare(store, "SELECT rowid FROM message_all WHERE rowid > ?1 ORDER BY rowid");
    if (!st || !st->bind_int64(1, covered)) return std::nullopt;
    for (;;) {
      const Step step = st->step();
      if (step == Step::Done) break;
      if (step == Step::Error) return std::nullopt;
      found->push_back(column::int_or(*st, 0, 0));
    }
  }
  return found;
}

}  // namespace morvane
