// The pages of message_all's table as they lie in message_all.db and its WAL
// at one moment: a digest of each of the table's pages, its leaf pages
// with the rowids each may hold, and the leaf whose rows continue on each
// overflow page. Two such ledgers tell which rowids may hold rows that differ
// between their moments without decoding a row: a row lives on one leaf, its
// long text continued on overflow pages, so a row whose leaf and overflow
// pages are byte for byte what they were is the row it was. The bytes are
// read through SQLite's own handles of the files, in short read
// transactions; what a commit changed is then found by reading pages, and
// judged in rows only on the ranges this names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/app_error.h"
#include "core/result.h"
#include "core/sqlite_connection.h"

namespace morvane {

// The rowids in (after, last].
struct RowidRange {
  std::int64_t after = 0;
  std::int64_t last = 0;
  bool operator==(const RowidRange&) const = default;
};

struct PageLedger {
  // A leaf may hold the rowids above the one before it (the least rowid for
  // the first) up to `last`.
  struct Leaf {
    std::int64_t last = 0;
    std::uint32_t page = 0;
  };
  std::uint32_t page_size = 0;
  std::uint32_t root = 0;              // message_all's root page
  // Of page n at n - 1, as the moment's reader sees it, when it is one of
  // the table's (a leaf, or on the overflow chain of one); 0 for the others
  // (the indexes', free ones), which no row lives on.
  std::vector<std::uint64_t> digests;
  std::vector<Leaf> leaves;            // in rowid order
  std::vector<std::int32_t> leaf_at;   // of page n at n - 1: its index in `leaves`, or -1
  std::unordered_map<std::uint32_t, std::uint32_t> owner;  // overflow page -> the leaf whose rows continue on it
  // In WAL mode, how far the WAL's committed frames were read (the offset
  // past the last one, and the running checksum there) and where the newest
  // copy of each page lies in it: the next ledger of the same WAL reads only
  // the frames after, and the pages they hold are all that changed.
  struct Wal {
    bool present = false;
    bool big_endian = false;
    std::uint32_t salt1 = 0, salt2 = 0;
    std::int64_t end = 0;
    std::uint32_t sum0 = 0, sum1 = 0;
    std::uint32_t db_pages = 0;  // the database's size in pages after the last commit read, 0 before one
    std::unordered_map<std::uint32_t, std::int64_t> pages;
  } wal;
  // Bytes held, approximately.
  std::size_t memory() const;
};

// How read_page_ledger reads the store's pages: `helpers`, further
// connections to the same store, each read a share of them in a thread of
// their own; each read transaction reads at most `piece_pages` pages.
struct PageReading {
  std::span<const Connection> helpers;
  std::uint32_t piece_pages = 4096;
};

// Reads the ledger of the store `store` has open (message_all.db). The pages
// are read in pieces, each in a read transaction of its own, so that a
// writer waits at most for one piece; the pieces are of one moment only when
// the store did not change meanwhile, which the caller checks. A page that
// is not what a valid table holds (a damaged store) fails it; so does, with
// ErrorKind::Busy and no engine code, a WAL whose frames go on to a schema
// the transaction does not see yet (read again a moment later). `keep_going`
// is asked between pieces. Given the ledger of an earlier moment of the same
// file, only the table's leaves and the pages that were on its overflow
// chains are read (not the indexes' pages), and only the chains of the
// leaves that changed are followed; in WAL mode, the WAL not started over
// since, only the frames committed since are read, with the table's interior
// pages: the work is then in proportion to what changed.
[[nodiscard]] Result<PageLedger, AppError> read_page_ledger(const Connection& store,
                                                            const std::function<bool()>& keep_going,
                                                            const PageLedger* earlier = nullptr,
                                                            const PageReading& reading = {});

// The rowid ranges whose rows may differ between the moments of `before` and
// `after` (ascending, apart from each other): every rowid outside them is
// either absent at both moments or present at both with the same values.
std::vector<RowidRange> changed_rowids(const PageLedger& before, const PageLedger& after);

// `ranges` with `more` added (both ascending, apart): ascending and apart,
// ranges that meet or overlap joined.
std::vector<RowidRange> unite_ranges(const std::vector<RowidRange>& ranges, const std::vector<RowidRange>& more);

// The parts of `ranges` within (after, last].
std::vector<RowidRange> clip_ranges(const std::vector<RowidRange>& ranges, std::int64_t after, std::int64_t last);

// The parts of `ranges` outside (after, last].
std::vector<RowidRange> cut_range(const std::vector<RowidRange>& ranges, std::int64_t after, std::int64_t last);

// How many rowids `ranges` (apart from each other) hold in all.
std::int64_t ranges_width(const std::vector<RowidRange>& ranges);

// Whether `rowid` lies in one of `ranges` (ascending).
bool in_ranges(const std::vector<RowidRange>& ranges, std::int64_t rowid);

}  // namespace morvane
