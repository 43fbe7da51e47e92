// The search index of message_all: a file of its own in the user's cache
// directory, built by a background thread after startup and kept caught up
// with the rows the desktop application appends. It narrows a search to the
// rows that can match; it never decides a hit: the search statement's LIKE
// does, so totals, order and pages stay those of the full scan. Whenever it
// cannot narrow well (not built or checked yet, too far behind, a broad
// term, any error) it says so, and the search reads the whole table as it
// always did. The store is only ever read, in short transactions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/database.h"
#include "core/platform.h"
#include "db/keyword_expression.h"

namespace morvane {

struct SearchIndexOptions {
  std::filesystem::path store;  // message_all.db
  std::filesystem::path file;   // the index file (see index_file_for)
  // While this is above 0 (tool calls in progress) the builder waits.
  const std::atomic<int>* calls_in_flight = nullptr;
  // A search whose candidates exceed this share of the rows reads the whole table.
  double max_share = 0.15;
  // Rows appended since the last chunk that a search reads by rowid itself;
  // beyond that the index counts as behind. The builder writes a chunk once
  // this many are waiting, or after `flush_after` with fewer.
  std::int64_t max_tail = 20000;
  std::int64_t flush_rows = 5000;
  std::chrono::seconds flush_after{30};
  // Postings held in memory before they are written as a chunk.
  std::size_t memory_budget = 96u << 20;
  // How often the builder looks for new rows.
  std::chrono::milliseconds poll{2000};
};

// The index file for `store` in `dir`: a name derived from the store's path.
std::filesystem::path index_file_for(const std::filesystem::path& dir, const std::filesystem::path& store);

class SearchIndex {
 public:
  explicit SearchIndex(SearchIndexOptions options);
  ~SearchIndex();  // stops the background thread and waits for it
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  // Starts the background thread, which calls maintain() every poll interval.
  void start();

  // One round of upkeep in the calling thread: takes the file's lock (one
  // process keeps an index), opens or creates the file, checks it against
  // the store (a file of another format or store, or rows that changed,
  // start it over), and indexes the rows appended since. True when the index
  // can answer afterwards.
  bool maintain();

  // True once this process has built or checked the index.
  bool ready() const { return ready_.load(); }

  // The ascending rowids of every row of `store` that can match `root`, read
  // in the caller's transaction on `store`; nothing when the search should
  // read the whole table instead.
  std::optional<std::vector<std::int64_t>> candidates(const KeywordNode& root, const Connection& store);

 private:
  struct Upkeep;

  bool keep_going();
  void run();

  SearchIndexOptions options_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards the thread's sleep and upkeep_
  std::condition_variable wake_;
  std::unique_ptr<Upkeep> upkeep_;
  std::thread thread_;
};

}  // namespace morvane
