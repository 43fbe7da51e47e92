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
// another format is removed and written again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app_error.h"
#include "core/sqlite_connection.h"
#include "core/result.h"
#include "db/index_grams.h"
#include "db/index_lists.h"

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

// Postings gathered in memory for one chunk: key (a gram, or a label) to
// ascending rowids, and for grams the places where each row's text holds it.
class PostingsBuilder {
 public:
  // Adds `rowid` (greater than every rowid added before) under each gram,
  // with its places (`grams` as text_gram_places gives them).
  void add(std::int64_t rowid, const std::vector<GramAt>& grams);
  // Adds `rowid` (as above) under one key, without places.
  void add_key(std::uint64_t key, std::int64_t rowid);
  // Adds one key's rowids (ascending, after those it already has) with their
  // places as stored (empty for keys without places).
  void add_list(std::uint64_t key, const std::vector<std::int64_t>& rowids, std::string_view places = {});
  // Bytes held, approximately.
  std::size_t memory() const { return memory_; }
  bool empty() const { return slots_.empty(); }
  void clear();

  struct Slot {
    std::uint64_t gram = 0;  // the key
    std::int64_t last = 0;
    std::int64_t count = 0;
    std::string bytes;   // LEB128 deltas; the first from 0
    std::string places;  // per rowid, its places (see append_places in index_lists.h)
  };
  // The slots in ascending order of their stored key.
  std::vector<const Slot*> sorted() const;

 private:
  Slot& slot(std::uint64_t key);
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

// What a chunk holds besides its bounds: the postings of the grams, those
// of the labels, and the order keys.
struct ChunkParts {
  explicit ChunkParts(std::int64_t after_rowid, std::size_t key_block_rows = KeysBuilder::kBlockRows)
      : keys(after_rowid, key_block_rows) {}
  PostingsBuilder postings;
  PostingsBuilder facets;
  KeysBuilder keys;
  std::size_t memory() const { return postings.memory() + facets.memory() + keys.memory(); }
};

// What a label names: a chat (a talker stored as text) or a local_type.
enum class LabelKind : std::int64_t { Talker = 1, LocalType = 2 };

struct Label {
  std::int64_t id = 0;
  LabelKind kind = LabelKind::Talker;
  std::string talker;          // for Talker
  std::int64_t local_type = 0;  // for LocalType
};

// The labels of a file, numbered once for all its chunks; those not yet
// written are written with the next chunk.
class LabelTable {
 public:
  // The number of a chat's or a local_type's label, numbering it when new.
  std::int64_t talker(std::string_view name);
  std::int64_t local_type(std::int64_t value);
  // Labels numbered since the last written().
  const std::vector<Label>& unwritten() const { return unwritten_; }
  void written() { unwritten_.clear(); }
  // Takes the labels read from a file (none unwritten).
  void assign(const std::vector<Label>& labels);

 private:
  std::int64_t next_ = 1;
  std::unordered_map<std::string, std::int64_t> talkers_;
  std::unordered_map<std::int64_t, std::int64_t> local_types_;
  std::vector<Label> unwritten_;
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

// Reads every label of the file; one that does not carry its own checksum fails it.
[[nodiscard]] Result<std::vector<Label>, AppError> read_labels(const Connection& conn);

// Writes `parts` (its keys finished) as a new chunk, with the labels that
// `labels` has not written yet, in one transaction: after the last one, or
// in place of the chunk `replaces` (same bounds; the proof goes with it).
// `keep_going` is asked between rows; when it says no, nothing is written and
// the result is an error. The labels count as written once it succeeds.
[[nodiscard]] Result<IndexChunk, AppError> write_chunk(const Connection& conn, IndexChunk chunk,
                                                       const ChunkParts& parts, LabelTable& labels,
                                                       const std::function<bool()>& keep_going,
                                                       std::optional<std::int64_t> replaces = std::nullopt);

// Replaces the trailing chunks `merged` (consecutive, the last ones) by one
// chunk holding all their postings and keys, in one transaction.
[[nodiscard]] Status<AppError> merge_chunks(const Connection& conn, const std::vector<IndexChunk>& merged,
                                            std::size_t key_block_rows,
                                            const std::function<bool()>& keep_going);

// Reads postings, labels and order keys of a fixed set of chunks.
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
  // The rows that hold `gram`, only those of `within` (ascending) when given,
  // appended to `rows` with their places appended to `places`. Places that
  // do not carry their checksum, or do not fit the list they go with, fail it.
  [[nodiscard]] Status<AppError> rows_with_places(Gram gram, const std::vector<std::int64_t>* within,
                                                  std::vector<std::int64_t>& rows, RowPlaces& places);
  // The rows that carry label `id`, counted or appended as for one gram.
  std::int64_t label_count(std::int64_t id);
  [[nodiscard]] Status<AppError> label_rowids(std::int64_t id, std::vector<std::int64_t>& out,
                                              const std::vector<std::int64_t>* within = nullptr);
  // The label of the chat `name`; nothing when no row of the file has it.
  [[nodiscard]] Result<std::optional<std::int64_t>, AppError> talker_label(std::string_view name);
  // Every local_type label of the file.
  [[nodiscard]] Result<std::vector<Label>, AppError> local_type_labels();
  // Appends the key blocks of `chunk` to `out`, in order. Blocks that do not
  // carry their checksum, do not follow each other in time, or do not hold
  // the chunk's number of rows fail it, and nothing is appended.
  [[nodiscard]] Status<AppError> key_blocks(const IndexChunk& chunk, std::vector<KeyBlock>& out);
  // Appends the keys of the rows of `block` (keyed) to `out`, in the search's
  // order; keys that do not carry their checksum or disagree with the block
  // (out of order, outside the chunk, other times or count) fail it.
  [[nodiscard]] Status<AppError> block_keys(const KeyBlock& block, std::vector<SortKey>& out);

 private:
  // Appends the rows of the lists whose key lies in [first, last] with the
  // statement `lists` (chunk, first, last → rowids, key, count, checksum).
  [[nodiscard]] Status<AppError> read_lists(Statement& lists, std::int64_t first, std::int64_t last,
                                            std::vector<std::int64_t>& out, const std::vector<std::int64_t>* within);

  std::vector<IndexChunk> chunks_;
  const Connection* conn_ = nullptr;
  Statement count_;
  Statement rowids_;
  Statement places_;
  Statement label_count_;
  Statement label_rowids_;
  Statement blocks_;
  Statement keys_;
};

}  // namespace morvane
