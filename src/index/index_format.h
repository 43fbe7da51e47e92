// The search index's own SQLite file: its format number, the store it
// belongs to, and its chunks. A chunk covers the rows of message_all whose
// rowid lies in (after_rowid, last_rowid] as they were when it was written,
// with a digest of those rows, and holds for each gram the ascending rowids
// of the rows whose text has it (delta-encoded) with the places in each text
// where the gram begins, for each label (a chat, a local_type) the rows that
// carry it, and the order keys of its rows (create_time, local_id, rowid)
// sorted as a search orders them, in blocks, each with the range of its
// times. Labels are numbered once for the whole file. Chunks follow each
// other without gaps (in the order of their bounds), so the last one's
// last_rowid is how far the index covers.
// Each row carries a checksum of its values, so that a file changed outside
// this code is noticed. The file is a cache that nothing else reads: one of
// another format is removed and written again. This module holds the
// records, the schema, the file's state and the checksums; chunks are
// written by index_writer.h and read by index_reader.h.
#pragma once

#include <bit>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/sqlite_connection.h"
#include "core/result.h"
#include "index/index_grams.h"

namespace morvane {

struct IndexChunk {
  std::int64_t id = 0;
  std::int64_t after_rowid = 0;   // the chunk starts after this rowid
  std::int64_t last_rowid = 0;    // and ends with this one
  std::int64_t rows = 0;          // rows of message_all it covers
  std::uint64_t digest = 0;       // sum of the row digests of those rows
  bool operator==(const IndexChunk&) const = default;
};

struct IndexState {
  std::string store;                // UTF-8 path of the message_all.db it was built from
  // What the store's files looked like when every chunk was last seen to
  // match its rows (see SearchIndex); empty when unknown.
  std::string proof;
  std::vector<IndexChunk> chunks;   // ascending
  // The last rowid covered; 0 when nothing is.
  std::int64_t covered() const { return chunks.empty() ? 0 : chunks.back().last_rowid; }
};

// The keys a search orders its rows by (create_time DESC, local_id DESC,
// ties in rowid order), of one row.
struct SortKey {
  std::int64_t rowid = 0;
  std::int64_t create_time = 0;
  std::int64_t local_id = 0;
};

// Whether `a` comes before `b` in the search's order: newest first, then by
// descending local_id, rows with equal keys in rowid order (the order in
// which the search statement meets them, which its sort keeps).
bool comes_before(const SortKey& a, const SortKey& b);

// One block of a chunk's order keys: `rows` consecutive rows of the chunk in
// the search's order, block 0 the newest; `max_time` is the create_time of
// its first row and `min_time` that of its last. The rowids of the rows lie
// in the chunk's bounds (after_rowid, last_rowid]. A chunk with a row whose
// create_time or local_id is not an integer has one block, not `keyed`, that
// orders nothing.
struct KeyBlock {
  std::int64_t chunk = 0;
  std::int64_t block = 0;
  std::int64_t after_rowid = 0;
  std::int64_t last_rowid = 0;
  std::int64_t rows = 0;
  std::int64_t min_time = 0;
  std::int64_t max_time = 0;
  bool keyed = true;
  std::uint64_t keys_digest = 0;  // of its encoded keys, as the file holds it
};

// What a label names: a chat (a talker stored as text) or a local_type.
enum class LabelKind : std::int64_t { Talker = 1, LocalType = 2 };

struct Label {
  std::int64_t id = 0;
  LabelKind kind = LabelKind::Talker;
  std::string talker;          // for Talker
  std::int64_t local_type = 0;  // for LocalType
};

// Opens (creating when missing) the index file at `path` in WAL mode. Fails
// when the file is not a database of this format; the caller may then remove it.
[[nodiscard]] Result<Connection, AppError> open_index_file(const std::filesystem::path& path);

// Removes the index file and its journal files; false when one remains.
bool remove_index_file(const std::filesystem::path& path);

// Reads the store path, the proof and the chunks. A chunk row that does not
// carry its own checksum, or chunks that do not follow each other, fail it.
[[nodiscard]] Result<IndexState, AppError> read_index_state(const Connection& conn);

// Empties the index and records the store it is for, in one transaction.
[[nodiscard]] Status<AppError> reset_index(const Connection& conn, std::string_view store);

// Records the proof (see IndexState::proof).
[[nodiscard]] Status<AppError> write_proof(const Connection& conn, std::string_view proof);

// The checksums and conversions that the writer and the reader share.
namespace index_format {

// Grams are stored as the signed integer of the same bits; the grams that
// begin with one character stay a contiguous range in that order.
inline std::int64_t stored(Gram g) { return std::bit_cast<std::int64_t>(g); }
inline std::uint64_t to_u64(std::int64_t v) { return std::bit_cast<std::uint64_t>(v); }
inline std::int64_t to_i64(std::uint64_t v) { return std::bit_cast<std::int64_t>(v); }
inline std::uint64_t zigzag(std::uint64_t delta) { return (delta << 1) ^ (0 - (delta >> 63)); }
inline std::uint64_t unzigzag(std::uint64_t v) { return (v >> 1) ^ (0 - (v & 1)); }

// Checksums of the rows the index writes: a row that does not carry the
// checksum of its own values was changed outside this code, and nothing of
// the file is trusted then.
std::uint64_t chunk_checksum(const IndexChunk& c);
std::uint64_t label_checksum(const Label& l);
std::uint64_t block_checksum(const KeyBlock& b, std::uint64_t keys_digest);
// The digest of a block's encoded keys.
std::uint64_t keys_digest(std::int64_t chunk, std::int64_t block, std::string_view bytes);

// The error of a file that disagrees with itself.
AppError damaged(std::string_view what);
// The error of a long write that was asked to stop.
AppError aborted();

}  // namespace index_format
}  // namespace morvane
