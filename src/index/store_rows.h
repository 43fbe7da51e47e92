// Reading message_all as the search index needs it: its rows in rowid
// order with what the index keeps of each (text, order keys, labels) and
// their digests, the bounds of its rowids, the stamp of its files, and the
// rows past the index's chunks that match a search's condition. Only ever
// reads, in short transactions of its own or in the caller's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/message_condition.h"
#include "core/result.h"
#include "core/sqlite_connection.h"
#include "index/index_format.h"
#include "index/store_pages.h"

namespace morvane {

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

// Reads up to a batch of rows with rowid in (after, upto], ascending, into
// `out`, but none of the `hidden` chats'.
[[nodiscard]] Status<AppError> read_rows(const Connection& store, std::int64_t after, std::int64_t upto,
                                         const std::vector<std::string>& hidden, std::vector<StoredRow>& out);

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
std::uint64_t digest_of(const StoredRow& row);

// The least rowid of message_all; 1 when it is empty.
[[nodiscard]] Result<std::int64_t, AppError> min_rowid(const Connection& store);
// The greatest rowid of message_all; 0 when it is empty.
[[nodiscard]] Result<std::int64_t, AppError> max_rowid(const Connection& store);

// The stamp of the store's files: identity, size and time of the last
// write of the database, its WAL and its journal, with the database header
// (whose change counter a commit in rollback mode raises) and the WAL header
// (whose salts change when the WAL starts over; within one WAL a commit makes
// it longer). Empty when the store cannot be looked at. The headers are read
// without ever closing a descriptor of a file that a search's connection may
// hold a lock on; the journal, a new file for each transaction, is only
// looked at.
std::string store_stamp(const std::filesystem::path& store);

// Whether the engine compares message_all's talker with a text value as
// the index's labels do: byte for byte, and only when it is stored as text.
// So the column must not turn a text into a number (its affinity is TEXT
// or BLOB), compare by a collation of its own, or hold text in UTF-16.
bool talkers_compared_as_text(const Connection& store);

// The rows past `after` or within one of `ranges` (ascending, below
// `after`) that pass `condition`, with their order keys, in rowid order;
// nothing when they cannot be read or a key is not an integer. Each range is
// read by a statement of its own, so that each is a range of the rowid (and
// never the rows of a chat through the index on talker, however many).
std::optional<std::vector<SortKey>> tail_matches(const Connection& store, std::int64_t after,
                                                 const std::vector<RowidRange>& ranges,
                                                 const SearchCondition& condition);

}  // namespace morvane
