// Writing the index file's chunks (index_format.h): the postings and order
// keys of a chunk gathered in memory, the labels numbered for the whole file,
// a chunk written after the last one or in place of one, and trailing
// chunks merged into one. Each write is one transaction.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app_error.h"
#include "core/sqlite_connection.h"
#include "core/result.h"
#include "index/index_format.h"
#include "index/index_grams.h"
#include "index/index_lists.h"
#include "index/store_rows.h"

namespace morvane {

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

// Rows gathered into one chunk: its bounds, count and digest, the postings
// of their texts and labels, and their order keys.
struct ChunkBuilder {
  ChunkBuilder(std::int64_t after, std::size_t key_block_rows, LabelTable& labels)
      : chunk{0, after, after, 0, 0}, parts(after, key_block_rows), labels(labels) {}

  // Adds a row with a rowid above every row added before.
  void add(const StoredRow& r) {
    chunk.digest += digest_of(r);
    chunk.last_rowid = r.rowid;
    ++chunk.rows;
    parts.keys.add(r.key, r.keyed);
    if (r.comparable) {
      text_gram_places(r.text, grams);
      parts.postings.add(r.rowid, grams);
    }
    if (r.talker) parts.facets.add_key(static_cast<std::uint64_t>(labels.talker(*r.talker)), r.rowid);
    if (r.local_type) parts.facets.add_key(static_cast<std::uint64_t>(labels.local_type(*r.local_type)), r.rowid);
  }

  // Ends the chunk at `last_rowid`.
  void finish(std::int64_t last_rowid) {
    chunk.last_rowid = last_rowid;
    parts.keys.finish(last_rowid);
  }
  std::size_t memory() const { return parts.memory(); }

  IndexChunk chunk;
  ChunkParts parts;
  LabelTable& labels;
  std::vector<GramAt> grams;
};

}  // namespace morvane
