// The lists of the search index file as they are stored: for one key (a gram
// or a label) of one chunk, the ascending rowids that hold it (LEB128 deltas)
// and, for grams, each row's places (see append_places). A list of more than
// kSkipRows rowids also carries a table of its blocks of kSkipRows rowids:
// where each block starts in both values, the rowid before it, and a checksum
// of each block's bytes, so that a few rows are found by reading a few blocks
// rather than the whole list. Every part read is checked against a checksum
// first; a list that does not carry its own fails the read. Nothing here
// touches a database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/index_grams.h"

namespace morvane {

// Rowids per block of a list with skips.
inline constexpr std::int64_t kSkipRows = 128;

// Appends `v` as LEB128.
void put_varint(std::string& out, std::uint64_t v);
// Reads one LEB128 value at `i`, moving it along; false when the bytes end inside it.
bool get_varint(std::string_view bytes, std::size_t& i, std::uint64_t& v);
// The same at `p` (before `end`), for the loops that read many.
inline bool read_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& v) {
  if (p < end && *p < 0x80) {  // nearly every value
    v = *p++;
    return true;
  }
  v = 0;
  for (int shift = 0; p < end; shift += 7) {
    const unsigned char b = *p++;
    if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

// A 64-bit checksum of `bytes` (not cryptographic; for noticing changes),
// four words at a time.
std::uint64_t fast_checksum(std::string_view bytes, std::uint64_t seed);

// Appends one row's places (ascending) to a list's places: each the step
// from the one before (the first from 0), shifted left by one, its low bit
// set when another place of the row follows.
void append_places(std::string& out, const GramAt* first, const GramAt* last);

// Reads one row's places at `i`, moving it along, and appends them to `out`
// when given; false when the bytes end inside them or a place runs past
// 2^32 - 1.
bool read_row_places(std::string_view bytes, std::size_t& i, std::vector<std::uint32_t>* out);

// What a list's row holds besides its rowids and places: the block table
// (empty for a short list) and the checksums.
struct ListSeal {
  std::string skips;
  std::uint64_t checksum = 0;         // of the skips, or of a short list's rowids
  std::uint64_t places_checksum = 0;  // of a short list's places
};

// The seal of a list of `count` rowids of key `key` in chunk `chunk`;
// `places` empty for a list without places.
ListSeal seal_list(std::int64_t chunk, std::int64_t key, std::int64_t count, std::string_view rowids,
                   std::string_view places);

// One stored list as read back: `places` empty when not read (or not kept).
struct StoredList {
  std::int64_t chunk = 0;
  std::int64_t key = 0;
  std::int64_t count = 0;
  std::uint64_t checksum = 0;
  std::uint64_t places_checksum = 0;
  std::string_view skips;
  std::string_view rowids;
  std::string_view places;
};

// The places of one gram in the texts of some rows: those of rows[i] are
// at[begin[i]] up to at[begin[i + 1]], ascending.
struct RowPlaces {
  std::vector<std::uint32_t> at;
  std::vector<std::size_t> begin{0};
  std::span<const std::uint32_t> of(std::size_t i) const {
    return std::span<const std::uint32_t>(at.data() + begin[i], begin[i + 1] - begin[i]);
  }
  // Marks the end of the next row's places.
  void close_row() { begin.push_back(at.size()); }
};

// Appends every rowid of `list` to `out`; false (and `out` as it was) when
// the list does not carry its checksums.
bool decode_list(const StoredList& list, std::vector<std::int64_t>& out);

// Whether the places of `list` (read) carry their checksums and hold one
// row's places for each of its rowids.
bool check_places(const StoredList& list);

// Sets bit (rowid - after - 1) of `bits` for every rowid of `list`; false
// when the list does not carry its checksums or holds a rowid outside
// (after, after + 64 * bits.size()].
bool decode_list_into(const StoredList& list, std::int64_t after, std::vector<std::uint64_t>& bits);

// Appends to `out` the rowids of `list` that `within` (ascending) holds,
// looking in it from `at` on and moving `at` along; `last_row` bounds the
// rowids the list can hold (its chunk's last). Reads only the blocks that
// may hold them when they are few. False when what it reads does not carry
// its checksums.
bool decode_list_within(const StoredList& list, const std::vector<std::int64_t>& within, std::size_t& at,
                        std::int64_t last_row, std::vector<std::int64_t>& out);

// Appends to `rows` the rowids of `list` (its places read), only those that
// `within` holds when given (looked for from `at` on, as decode_list_within
// does, `last_row` bounding them), and to `places` the places of each.
// Reads only the blocks that may hold them when they are few. False when
// what it reads does not carry its checksums.
bool decode_list_places(const StoredList& list, const std::vector<std::int64_t>* within, std::size_t& at,
                        std::int64_t last_row, std::vector<std::int64_t>& rows, RowPlaces& places);

}  // namespace morvane
