// The search index's own SQLite file: its format number, the store it
// belongs to, and its chunks. A chunk covers the rows of message_all whose
// rowid lies in (after_rowid, last_rowid] as they were when it was written,
// with a digest of those rows, and holds for each gram the ascending rowids
// of the rows whose text has it (delta-encoded), and the order keys of its
// rows (create_time, local_id) in blocks of consecutive rowids, each block
// with the range of its times. Chunks follow each other
// without gaps (in the order of their bounds), so the last one's last_rowid
// is how far the index covers.
// Each row carries a checksum of its values, so that a file changed outside
// this code is noticed. The file is a cache that nothing else reads: one of
// another format is removed and written again.
#pragma once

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

// One block of a chunk's order keys: the rows with rowid in (after_rowid,
// last_rowid]. `keyed` is false when one of them has a create_time or a
// local_id that is not an integer: then the block's keys order nothing.
struct KeyBlock {
  std::int64_t chunk = 0;
  std::int64_t block = 0;
  std::int64_t after_rowid = 0;
  std::int64_t last_rowid = 0;
  std::int64_t rows = 0;
  std::int64_t min_time = 0;
  std::int64_t max_time = 0;
  bool keyed = true;
};

// The order keys of one chunk's rows gathered in memory, encoded block by block.
class KeysBuilder {
 public:
  explicit KeysBuilder(std::int64_t after_rowid) : after_(after_rowid) {}
  // Adds a row with a rowid above every row added before; `keyed` is false
  // when its create_time or local_id is not an integer.
  void add(const SortKey& key, bool keyed);
  // Ends the last block at `last_rowid`, the chunk's end.
  void finish(std::int64_t last_rowid);
  std::size_t memory() const { return memory_; }

  struct Block {
    KeyBlock head;
    std::string bytes;  // per row: rowid delta, then create_time and local_id deltas zigzagged, as LEB128
  };
  const std::vector<Block>& blocks() const { return blocks_; }

 private:
  std::int64_t after_;
  std::vector<Block> blocks_;
  bool open_ = false;  // the last block takes more rows
  SortKey last_;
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
  // The key blocks of every chunk, in rowid order. Blocks that do not carry
  // their checksum, or do not cover each chunk's rows exactly, fail it.
  [[nodiscard]] Result<std::vector<KeyBlock>, AppError> key_blocks();
  // Appends the keys of the rows of `block` to `out`, in rowid order; keys
  // that do not carry their checksum or disagree with the block fail it.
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
