// The search index's own SQLite file: its format number, the store it
// belongs to, and its chunks. A chunk covers the rows of message_all whose
// rowid lies in (after_rowid, last_rowid] as they were when it was written,
// with a digest of those rows, and holds for each gram the ascending rowids
// of the rows whose text has it (delta-encoded), and the order keys of its
// rows (create_time, local_id, rowid) sorted as a search orders them, in
// blocks, each with the range of its times. Chunks follow each other
// without gaps (in the order of their bounds), so the last one's last_rowid
// is how far the index covers.
// Each row carries a checksum of its values, so that a file changed outside
// this code is noticed. The file is a cache that nothing else reads: one of
// another format is removed and written again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/sqlite_connection.h"
#include "core/result.h"
#include "db/index_grams.h"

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

// Postings gathered in memory for one chunk: gram to ascending rowids.
class PostingsBuilder {
 public:
  // Adds `rowid` (greater than every rowid added before) under each gram.
  void add(std::int64_t rowid, const std::vector<Gram>& grams);
  // Adds one gram's rowids (ascending, after those it already has).
  void add_list(Gram gram, const std::vector<std::int64_t>& rowids);
  // Bytes held, approximately.
  std::size_t memory() const { return memory_; }
  bool empty() const { return slots_.empty(); }
  void clear();

  struct Slot {
    Gram gram = 0;
    std::int64_t last = 0;
    std::int64_t count = 0;
    std::string bytes;  // LEB128 deltas; the first from 0
  };
  // The slots in ascending order of their stored key.
  std::vector<const Slot*> sorted() const;

 private:
  Slot& slot(Gram gram);
  void append(Slot& s, std::int64_t rowid);

  std::vector<std::uint32_t> table_;  // open addressing: slot index + 1, 0 = empty
  std::vector<Slot> slots_;
  std::size_t memory_ = 0;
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

// The order keys of one chunk's rows gathered in memory, sorted and encoded
// block by block when the chunk is finished.
class KeysBuilder {
 public:
  // Rows per block: a search decodes whole blocks, the newest first.
  static constexpr std::size_t kBlockRows = 4096;
  KeysBuilder(std::int64_t after_rowid, std::size_t block_rows = kBlockRows)
      : after_(after_rowid), block_rows_(std::max<std::size_t>(block_rows, 1)) {}
  // Adds a row; `keyed` is false when its create_time or local_id is not an integer.
  void add(const SortKey& key, bool keyed);
  // Adds `rows` rows whose keys order nothing (the chunk's then order nothing).
  void unkeyed(std::int64_t rows);
  // Ends the chunk at `last_rowid`: sorts the rows and encodes the blocks.
  void finish(std::int64_t last_rowid);
  std::size_t memory() const { return memory_; }

  struct Block {
    KeyBlock head;
    // Per row, as LEB128: the create_time below the row before (the first
    // row's from max_time), then the local_id and rowid deltas, zigzagged.
    std::string bytes;
  };
  const std::vector<Block>& blocks() const { return blocks_; }

 private:
  std::int64_t after_;
  std::size_t block_rows_;
  std::vector<SortKey> rows_;  // while every row is keyed
  std::int64_t count_ = 0;
  bool keyed_ = true;
  std::vector<Block> blocks_;
  std::size_t memory_ = 0;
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

// Writes `postings` and `keys` (finished) as a new chunk, in one
// transaction: after the last one, or in place of the chunk `replaces` (same
// bounds; the proof goes with it).
// `keep_going` is asked between rows; when it says no, nothing is written and
// the result is an error.
[[nodiscard]] Result<IndexChunk, AppError> write_chunk(const Connection& conn, IndexChunk chunk,
                                                       const PostingsBuilder& postings,
                                                       const KeysBuilder& keys,
                                                       const std::function<bool()>& keep_going,
                                                       std::optional<std::int64_t> replaces = std::nullopt);

// Replaces the trailing chunks `merged` (consecutive, the last ones) by one
// chunk holding all their postings and keys, in one transaction.
[[nodiscard]] Status<AppError> merge_chunks(const Connection& conn, const std::vector<IndexChunk>& merged,
                                            std::size_t key_block_rows,
                                            const std::function<bool()>& keep_going);

// Reads postings and order keys of a fixed set of chunks.
class PostingsReader {
 public:
  [[nodiscard]] static Result<PostingsReader, AppError> open(const Connection& conn,
                                                             std::vector<IndexChunk> chunks);
  // How many rows hold a gram in [first, last]: exact for one gram, and for a
  // range the sum over its grams (a row may count more than once). INT64_MAX
  // when a count cannot be read: too many to be worth reading.
  std::int64_t count(Gram first, Gram last);
  // Appends the ascending rowids of the rows that hold a gram in [first,
  // last] to `out`; a range gives every such row once. With `within`
  // (ascending), only the rowids it holds. A stored list that does not carry
  // its checksum fails it.
  [[nodiscard]] Status<AppError> rowids(Gram first, Gram last, std::vector<std::int64_t>& out,
                                        const std::vector<std::int64_t>* within = nullptr);
  // Appends the key blocks of `chunk` to `out`, in order. Blocks that do not
  // carry their checksum, do not follow each other in time, or do not hold
  // the chunk's number of rows fail it, and nothing is appended.
  [[nodiscard]] Status<AppError> key_blocks(const IndexChunk& chunk, std::vector<KeyBlock>& out);
  // Appends the keys of the rows of `block` (keyed) to `out`, in the search's
  // order; keys that do not carry their checksum or disagree with the block
  // (out of order, outside the chunk, other times or count) fail it.
  [[nodiscard]] Status<AppError> block_keys(const KeyBlock& block, std::vector<SortKey>& out);

 private:
  std::vector<IndexChunk> chunks_;
  Statement count_;
  Statement rowids_;
  Statement blocks_;
  Statement keys_;
};

// Appends the rowids of one stored postings value to `out`.
void decode_postings(std::string_view bytes, std::vector<std::int64_t>& out);

// Decodes one stored postings value and appends to `out` only the rowids that
// `within` (ascending) holds, looking in it from `at` on and moving `at`
// along; returns how many rowids the value holds.
std::size_t decode_postings_within(std::string_view bytes, const std::vector<std::int64_t>& within,
                                   std::size_t& at, std::vector<std::int64_t>& out);

}  // namespace morvane
