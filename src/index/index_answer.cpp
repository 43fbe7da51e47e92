// The search side of SearchIndex: what a search asks of the chunks that the
// builder (search_index.cpp) published, read through the searches' own
// connection to the index file.
#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <utility>

#include "core/message_kind.h"
#include "core/sqlite_columns.h"
#include "index/index_format.h"
#include "index/index_grams.h"
#include "index/index_page.h"
#include "index/index_planner.h"
#include "index/index_reader.h"
#include "index/search_index.h"
#include "index/store_rows.h"

namespace morvane {

std::size_t SearchIndex::search_threads() const {
  const std::size_t threads = options_.search_threads;
  return threads != 0 ? threads : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

bool SearchIndex::open_reader(Connection& conn) const {
  auto opened = open(options_.file, OpenMode::ReadOnly);
  if (!opened) return false;
  // 64 MB of pages in all for the lists and keys of the searches that follow
  // each other, shared by the connections (each reads its share of them).
  const std::size_t kib = 65536 / search_threads();
  if (!exec(*opened, "PRAGMA cache_size = -" + std::to_string(kib))) return false;
  conn = std::move(opened).value();
  return true;
}

const Connection* SearchIndex::reader() {
  const platform::FileStamp now = platform::file_stamp(options_.file);
  if (!now.exists) {
    reader_ = Connection();
    helpers_.clear();
    return nullptr;
  }
  if (reader_.get() != nullptr && now.id == reader_file_.id) return &reader_;
  reader_ = Connection();
  helpers_.clear();
  if (!open_reader(reader_)) return nullptr;
  reader_file_ = now;
  return &reader_;
}

void SearchIndex::drop_reader() {
  std::lock_guard<std::mutex> guard(reader_mutex_);
  reader_ = Connection();
  helpers_.clear();
}

const Connection* SearchIndex::helper(std::size_t i) {
  if (helpers_.size() <= i) helpers_.resize(i + 1);
  Connection& c = helpers_[i];
  if (c.get() == nullptr && !open_reader(c)) return nullptr;
  return &c;
}

namespace {

// The labels of a scope's chats and kinds, found once for every part of the search.
struct ScopeLabels {
  std::optional<std::vector<std::int64_t>> talkers;  // when the chats are judged by their labels
  std::optional<std::vector<std::int64_t>> kinds;
};

// What one planner worked out over some chunks.
struct Plan {
  std::optional<RowSet> found;  // nothing: every row
  bool exact = false;
  bool failed = false;
};

// The rows of `root` (every row when null) within the scope, worked out by
// `reader` over its chunks.
Plan plan_rows(PostingsReader& reader, const KeywordNode* root, const IndexScope& scope, const ScopeLabels& labels,
               std::int64_t limit, bool decided, bool undecided) {
  Planner planner(reader, limit, decided);
  std::vector<Planner::Part> parts;
  if (root != nullptr) parts.push_back(planner.part(*root));
  if (labels.talkers) parts.push_back(planner.any_label(*labels.talkers));
  if (scope.prefix) parts.push_back(planner.prefix(*scope.prefix));
  if (labels.kinds) parts.push_back(planner.any_label(*labels.kinds));
  if (undecided) planner.undecided();
  Plan out;
  if (!parts.empty()) out.found = planner.all_of(std::move(parts));
  out.exact = planner.exact() && out.found.has_value();
  out.failed = planner.failed();
  return out;
}

// `chunks` in `n` runs that follow each other, of about as many rows each.
std::vector<std::vector<IndexChunk>> split_chunks(const std::vector<IndexChunk>& chunks, std::size_t n) {
  std::int64_t all = 0;
  for (const IndexChunk& c : chunks) all += c.rows;
  std::vector<std::vector<IndexChunk>> out(1);
  std::int64_t taken = 0;
  for (const IndexChunk& c : chunks) {
    if (!out.back().empty() && out.size() < n &&
        taken >= all / static_cast<std::int64_t>(n) * static_cast<std::int64_t>(out.size())) {
      out.emplace_back();
    }
    out.back().push_back(c);
    taken += c.rows;
  }
  return out;
}

}  // namespace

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

  // Whether a transaction on the index file sees the published chunks.
  auto holds_published = [&p](const IndexState& held) {
    return held.chunks.size() >= p->chunks.size() && std::equal(p->chunks.begin(), p->chunks.end(), held.chunks.begin());
  };
  std::lock_guard<std::mutex> reading(reader_mutex_);
  const Connection* index = reader();
  if (index == nullptr) return std::nullopt;
  Transaction snapshot(*index);
  if (!snapshot.open()) return std::nullopt;
  // The file must still hold the chunks that were published.
  auto state = read_index_state(*index);
  if (!state) {
    damaged_ = true;
    return std::nullopt;
  }
  if (state->store != store_text()) return std::nullopt;
  // The builder has merged or rebuilt chunks since it published them: it
  // publishes the new ones right after, and the caller asks again.
  if (!holds_published(*state)) return moved();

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

  // The chunks are worked out in runs, each by a connection and thread of
  // its own, on one transaction each that holds the chunks published; the
  // rows of the runs follow each other. The first run's reader, on this
  // connection, also reads what is the file's as a whole (labels, key blocks).
  const std::vector<std::vector<IndexChunk>> runs =
      split_chunks(p->chunks, std::min(search_threads(), p->chunks.size()));
  struct Run {
    std::optional<Transaction> snapshot;  // of the runs after the first
    std::optional<PostingsReader> reader;
    Plan plan;
  };
  std::vector<Run> work(runs.size());
  auto first = PostingsReader::open(*index, runs[0]);
  if (!first) return std::nullopt;
  work[0].reader.emplace(std::move(first).value());
  PostingsReader& reader = *work[0].reader;
  // A keyword the grams decide, in a scope the labels and places decide, is
  // counted and paged from the index whatever share of the rows it matches
  // (up to max_exact_rows); other searches get candidates that they read,
  // worth it only while they are few.
  const bool talkers_decided = scope.talkers.empty() || talkers_compared_as_text(store);
  const bool decided = page != nullptr && (root == nullptr || decided_by_grams(*root)) && !scope.undecided &&
                       talkers_decided && (!scope.prefix || term_grams(*scope.prefix).decides);
  const std::int64_t exact_limit = decided ? std::max(limit, options_.max_exact_rows) : limit;
  ScopeLabels labels;
  if (!scope.talkers.empty() && talkers_decided) {
    labels.talkers.emplace();
    for (const std::string& talker : scope.talkers) {
      auto label = reader.talker_label(talker);
      if (!label) {
        damaged_ = true;
        return std::nullopt;
      }
      if (*label) labels.talkers->push_back(**label);
    }
  }
  if (!scope.kinds.empty()) {
    auto types = reader.local_type_labels();
    if (!types) {
      damaged_ = true;
      return std::nullopt;
    }
    labels.kinds.emplace();
    for (const Label& l : *types) {
      const LocalType type = split_local_type(l.local_type);
      const std::string_view kind = message_kind(type.base, type.sub);
      if (std::find(scope.kinds.begin(), scope.kinds.end(), kind) != scope.kinds.end()) labels.kinds->push_back(l.id);
    }
  }
  // What the index cannot judge the search's condition does, on candidates.
  const bool undecided = scope.undecided || !talkers_decided;
  if (root == nullptr && !labels.talkers && !scope.prefix && !labels.kinds) return std::nullopt;

  for (std::size_t i = 1; i < runs.size(); ++i) {
    const Connection* conn = helper(i - 1);
    if (conn == nullptr) return std::nullopt;
    work[i].snapshot.emplace(*conn);
    if (!work[i].snapshot->open()) return std::nullopt;
    // The builder may have written chunks since the first connection's
    // transaction began; those published must still be there as they were.
    auto held = read_index_state(*conn);
    if (!held) return std::nullopt;
    if (!holds_published(*held)) return moved();
    auto r = PostingsReader::open(*conn, runs[i]);
    if (!r) return std::nullopt;
    work[i].reader.emplace(std::move(r).value());
  }
  auto plan = [&](Run& run) {
    run.plan = plan_rows(*run.reader, root, scope, labels, exact_limit, decided, undecided);
  };
  std::vector<std::thread> running;
  for (std::size_t i = 1; i < work.size(); ++i) running.emplace_back(plan, std::ref(work[i]));
  plan(work[0]);
  for (std::thread& t : running) t.join();
  // The runs' rows, each run's below the next's.
  std::vector<RowSet> runs_found;
  std::int64_t rows_found = 0;
  bool planned_exact = true;
  for (Run& run : work) {
    if (run.plan.failed) {
      damaged_ = true;
      return std::nullopt;
    }
    if (!run.plan.found) return std::nullopt;  // this run narrows nothing: neither do the others
    planned_exact = planned_exact && run.plan.exact;
    // Dirty rows are judged from the store, never from the chunks.
    RowSet& found = *run.plan.found;
    if (!p->dirty.empty()) std::erase_if(found, [&p](std::int64_t r) { return in_ranges(p->dirty, r); });
    rows_found += std::ssize(found);
    runs_found.push_back(std::move(found));
  }
  const bool exact = planned_exact && rows_found <= exact_limit;
  if (long_tail && !exact) return std::nullopt;

  if (page && exact) {
    // The first run's reader, then one on each further connection.
    std::vector<PostingsReader*> readers;
    for (Run& run : work) readers.push_back(&*run.reader);
    bool damaged = false;
    std::optional<IndexAnswer> answer =
        exact_page(readers, store, p->chunks, runs_found, covered, p->dirty, *page, options_.key_rows_per_read, damaged);
    if (damaged) {
      damaged_ = true;
      return std::nullopt;
    }
    if (answer) return answer;
  }
  if (long_tail || rows_found + unchecked > limit) return std::nullopt;
  // The candidates, the runs' rows in one list.
  RowSet found = std::move(runs_found.front());
  found.reserve(static_cast<std::size_t>(rows_found));
  for (std::size_t i = 1; i < runs_found.size(); ++i)
    found.insert(found.end(), runs_found[i].begin(), runs_found[i].end());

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
    found = unite(found, more);
  }
  return IndexAnswer{std::move(found), std::nullopt};
}

}  // namespace morvane
