// The search index of message_all: a file of its own in the user's cache
// directory, built by a background thread after startup and kept caught up
// with the rows the desktop application appends. It narrows a search to the
// rows that can match; it never decides a hit: the search statement's LIKE
// does, so totals, order and pages stay those of the full scan.
//
// The index narrows a search only while it is known to describe the rows of
// the store as they are at that moment. The store's files are watched through
// a stamp (identity, size and time of the main file, the WAL and the journal,
// with the database and WAL headers): every commit changes it, and each change
// starts a new generation. For each generation the builder reads a ledger of
// the store's pages (see store_pages.h); the rowids on the pages that changed
// since the last one are dirty. Published with the chunks, they are read from
// the store by every search, as the rows past the chunks are, until their
// chunk is checked or built again. The builder checks the chunks against the
// rows, one after the other, each within one generation; a search uses only
// the chunks published for the generation that holds both before and after
// its own read transaction began (a search that finds a newer one waits a
// moment for the builder to catch up). The stamp with which every chunk last
// matched is kept in the file, so a process that finds the store unchanged
// uses the index from its first search. Whenever the index cannot narrow (not
// checked yet, behind, a broad term, a damaged file, any error) the search
// reads the whole table. The store is only ever read, in short transactions.
//
// When the grams decide every term of a keyword (with the places where they
// begin in each text, for terms of three or more characters; see
// TermGrams::decides), the postings give exactly the matching rows, however
// many; so do the labels of each row's chat and local_type for a search
// within chats or kinds, and the places of a member's name at the start of
// a text for a search within a sender. The index then counts them itself
// and, from the order keys it keeps of every row, picks the rows of the page
// asked for, so that the search reads and judges only those.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/keyword_expression.h"
#include "core/platform.h"
#include "core/sqlite_connection.h"
#include "index/index_format.h"
#include "index/index_query.h"
#include "index/index_writer.h"
#include "index/store_pages.h"

namespace morvane {

struct SearchIndexOptions {
  std::filesystem::path store;  // message_all.db
  std::filesystem::path file;   // the index file (see index_file_for)
  // Chats whose rows the index never holds (McpContext::hidden_chats), left
  // out by the same condition as every search's; folded into the store the
  // file records, so that a file built under another list is written anew.
  std::vector<std::string> hidden_chats;
  // Told once about each distinct failure of the builder on the index and
  // its file (the store's own failures reach the user through the tool
  // calls); may be empty.
  std::function<void(const std::string&)> report;
  // A search whose candidates exceed this share of the rows reads the whole
  // table, unless the grams decide its keyword: those are answered from the
  // index while their matching rows number at most `max_exact_rows` (their
  // rowids are held in memory, 8 bytes each).
  double max_share = 0.15;
  std::int64_t max_exact_rows = 8000000;
  // About as many rows of order keys are decoded in the time one candidate
  // row is read from the store and judged: picking a page from the keys
  // gives way to reading the candidates once it would decode more rows than
  // this many per candidate.
  std::int64_t key_rows_per_read = 512;
  // Rows past the last chunk that a search reads by rowid itself; beyond
  // that only a keyword the grams decide is answered with the index (its
  // rows past the chunks found by the search's condition over their range).
  // The builder writes a chunk once `flush_rows` are waiting, or after
  // `flush_after` with fewer.
  std::int64_t max_tail = 20000;
  std::int64_t flush_rows = 5000;
  std::chrono::seconds flush_after{30};
  // Postings held in memory, or rows, before they are written as a chunk.
  // Smaller chunks are quicker to build again when some of their rows change.
  std::size_t memory_budget = 96u << 20;
  std::int64_t chunk_rows = 250000;
  // Rows of order keys per block.
  std::size_t key_block_rows = KeysBuilder::kBlockRows;
  // How often the builder looks for new rows; between its rounds it looks at
  // the store's stamp every `watch`, so that a commit is caught up with
  // before a search asks (no sooner after a round than that round took).
  std::chrono::milliseconds poll{2000};
  std::chrono::milliseconds watch{100};
  // Connections, a thread each, that work out a search's rows over the
  // chunks shared out between them (0: the processor's cores, at most 4).
  std::size_t search_threads = 0;
  // Connections, a thread each, that read the table's pages when nothing
  // records what a commit changed (rollback-journal mode, a WAL started
  // over; 0: half the processor's cores, at most 4).
  std::size_t ledger_readers = 0;
  // How long the builder waits for a writer's transaction under way to end
  // before it reads the store's pages (they would be read again after it).
  std::chrono::milliseconds writer_wait{250};
  // How long a search that finds the store changed waits for the builder to
  // catch up before it reads the whole table.
  std::chrono::milliseconds catch_up_wait{1500};
  // Rowids read from the store by every search because their pages changed
  // since their chunk was checked: past this many ranges, or this wide in
  // all, the chunks that hold them are built again.
  std::int64_t max_dirty_ranges = 16;
  std::int64_t max_dirty_rows = 20000;
};

// The index file for `store` in `dir`: a name derived from the store's path.
std::filesystem::path index_file_for(const std::filesystem::path& dir, const std::filesystem::path& store);

class SearchIndex {
 public:
  explicit SearchIndex(SearchIndexOptions options);
  ~SearchIndex();  // stops the background thread and waits for it
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  // Opens the file and, when the store is as it was when the index last
  // matched it (the stamp kept in the file), lets searches use it at once,
  // without reading a row; true then.
  bool resume();

  // resume(), then starts the background thread, which calls maintain()
  // every poll interval (less often after failures).
  void start();

  // One round of upkeep in the calling thread: takes the file's lock (one
  // process keeps an index), opens or creates the file (a file of another
  // format or store, or a damaged one, starts it over), checks the chunks
  // not yet seen to match the store in this generation, and indexes the
  // rows appended since. True when the index can answer afterwards; a
  // failure is kept in last_error() and reported once.
  bool maintain();

  // True while some chunks are published for searches.
  bool ready() const;

  // The last failure of the builder; empty when its last round succeeded.
  std::string last_error() const;

  // The ascending rowids of every row of `store` that can match `root`;
  // nothing when the search should read the whole table instead. `store`
  // must be in a transaction that has not read yet: the rows are read in it,
  // and the statements that follow read the same moment.
  // `store_moved` as for answer().
  std::optional<std::vector<std::int64_t>> candidates(const KeywordNode& root, const Connection& store,
                                                      bool* store_moved = nullptr);

  // The rows that can match `root` (every row when null) within `scope`,
  // as candidates() gives them, or when the index knows the matching rows
  // exactly, the page of `page` and the total. The same conditions on
  // `store` hold. A search that finds the store changed since the index
  // last caught up waits for the builder (at most catch_up_wait); when it
  // does not catch up in that time, the search reads the whole table.
  // `store_moved`, when given, is set when the store changed again under
  // the search after the builder had caught up with it, before its
  // transaction read (a new transaction may then be answered). Nothing
  // when neither the keyword nor the scope narrows.
  std::optional<IndexAnswer> answer(const KeywordNode* root, const IndexScope& scope, const Connection& store,
                                    const PageRequest& page, bool* store_moved = nullptr);
  std::optional<IndexAnswer> answer(const KeywordNode& root, const Connection& store, const PageRequest& page,
                                    bool* store_moved = nullptr) {
    return answer(&root, IndexScope{}, store, page, store_moved);
  }

 private:
  struct Upkeep;
  // Chunks that describe the store's rows in one generation, from the
  // first, but for the rowids in `dirty`, which searches read from the store.
  struct Published {
    std::uint64_t generation = 0;
    std::vector<IndexChunk> chunks;
    std::vector<RowidRange> dirty;
  };
  struct Observation {
    std::uint64_t generation = 0;
    std::string stamp;
  };

  // Reads the store's stamp now; a stamp unlike the last one starts a new
  // generation and wakes the builder from its pause.
  Observation observe();
  std::shared_ptr<const Published> published() const;
  void publish(std::shared_ptr<const Published> p);
  // Waits, while the builder runs and at most catch_up_wait, for chunks
  // published in `generation` or a later one; what is published then.
  std::shared_ptr<const Published> wait_for(std::uint64_t generation);
  // Publishes the checked chunks with the dirty rowids when the store is
  // still in the ledger's generation.
  bool publish_current();

  [[nodiscard]] Result<bool, AppError> open_file();
  // resume() on an open file, with the store's stamp as `seen` has it.
  bool prove(const Observation& seen);
  // Reads the ledger of the store's pages anew; the rowids whose pages
  // changed since the last one become dirty. False when the store kept
  // changing while it was read.
  [[nodiscard]] Result<bool, AppError> read_ledger();
  // Checks chunk `i` against the rows in the ledger's generation, building
  // it again when they differ; on success its rowids are no longer dirty.
  // False when the store changed meanwhile.
  [[nodiscard]] Result<bool, AppError> check_chunk(const Connection& source, std::size_t i);
  // Checks the chunks not yet checked against the rows, one after the other.
  [[nodiscard]] Status<AppError> verify();
  // Builds chunk `i` again from the rows now within its bounds, in its place.
  [[nodiscard]] Status<AppError> rebuild_chunk(const Connection& source, std::size_t i);
  // Builds again the chunks that hold dirty rowids once they are too many,
  // or with `all`, whatever their number.
  [[nodiscard]] Status<AppError> clean_dirty(bool all = false);
  [[nodiscard]] Status<AppError> index_tail();
  [[nodiscard]] Status<AppError> merge_tail();
  [[nodiscard]] Status<AppError> start_over();
  // Records and reports a failure of the round; false.
  bool fail(const AppError& e);
  // Marks the failure at hand as one of reading message_all.db, not of the
  // index file (which is then not suspect); returns `e`.
  AppError from_store(AppError e);
  // The store as the file records it: its path and the hidden chats.
  std::string store_text() const;
  // Opens message_all.db for the builder; a failure is the store's.
  [[nodiscard]] Result<Connection, AppError> open_store();
  bool keep_going() const { return !stop_.load(); }
  std::optional<IndexAnswer> narrow(const KeywordNode* root, const IndexScope& scope, const Connection& store,
                                    const PageRequest* page, bool* store_moved = nullptr);
  // The searches' connection to the index file, opened anew when the file at
  // the path is not the one it has open; null when it cannot be opened.
  // Called with reader_mutex_ held.
  const Connection* reader();
  // How many threads, each with a connection of its own, work out a search.
  std::size_t search_threads() const;
  // Opens one of the searches' connections to the index file into `conn`,
  // with its share of their page cache; false when it cannot be opened.
  bool open_reader(Connection& conn) const;
  // The searches' `i`th further connection to the index file, for the
  // threads of one search; null when it cannot be opened. Called with
  // reader_mutex_ held, after reader().
  const Connection* helper(std::size_t i);
  // Closes the searches' connections, so that the file can be removed (a
  // program that holds a file open keeps Windows from removing it).
  void drop_reader();
  void run();

  SearchIndexOptions options_;
  std::unique_ptr<Upkeep> upkeep_;  // the builder's alone

  // State below is shared by the builder thread and the threads that search.
  mutable std::mutex watch_mutex_;  // guards stamp_ and generation_
  std::string stamp_;
  std::uint64_t generation_ = 0;
  mutable std::mutex published_mutex_;  // guards published_ and last_error_
  std::condition_variable published_changed_;
  std::shared_ptr<const Published> published_;
  std::string last_error_;
  // The searches keep one connection to the index file, so that its pages
  // stay in the connection's cache from one search to the next.
  std::mutex reader_mutex_;  // guards reader_, reader_file_ and helpers_; held through a search's use of them
  Connection reader_;
  platform::FileStamp reader_file_;
  std::vector<Connection> helpers_;  // of the file reader_ has open
  std::atomic<bool> damaged_{false};  // a search met a damaged file: the builder starts it over
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};  // the background thread was started
  std::mutex sleep_mutex_;  // with wake_, the thread's sleep between rounds; guards nudged_
  std::condition_variable wake_;
  bool nudged_ = false;  // the store changed since the builder last woke
  std::thread thread_;
};

}  // namespace morvane
