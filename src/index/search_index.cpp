#include "index/search_index.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "index/index_format.h"
#include "index/index_grams.h"
#include "index/index_identity.h"
#include "index/index_reader.h"
#include "index/index_writer.h"
#include "index/store_pages.h"
#include "index/store_rows.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Chunks with fewer rows are merged once this many of them follow each other at the end.
constexpr std::int64_t kSmallChunkRows = 200000;
constexpr std::size_t kSmallChunksMerged = 8;
// How long after a ledger in WAL mode the rows it found changed stay dirty
// whatever the rows read show (see Upkeep::recent).
constexpr std::chrono::seconds kRecentCommit{10};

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
  const std::string store = store_text();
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
  if (auto s = reset_index(u.index, store_text()); !s) return s;
  u.state = IndexState{store_text(), {}, {}};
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

std::string SearchIndex::store_text() const { return index_store_identity(options_.store, options_.hidden_chats); }

}  // namespace morvane
