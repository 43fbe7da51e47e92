/*
 * Gathers a chunk's rows in memory and stores them in the SQLite index file, or folds several
 * stored chunks into one. The postings builders turn grams and labels into delta-coded rowid
 * lists, and the keys builder sorts the order keys into blocks once finish() is called;
 * write_chunk then seals each list and block with checksums and inserts them in one transaction.
 * merge_chunks reads chunks back through PostingsReader into the same builders and the same
 * inserts. List and block checksums take in the chunk id, so the id is settled before they are
 * computed. Rowids must reach the postings in ascending order, since lists grow only at their end.
 */
#include "index/index_writer.h"

#include <algorithm>
#include <utility>

#include "core/sqlite_columns.h"
#include "index/index_reader.h"

namespace morvane {
namespace {

using index_format::aborted;
using index_format::block_checksum;
using index_format::chunk_checksum;
using index_format::keys_digest;
using index_format::label_checksum;
using index_format::stored;
using index_format::to_i64;
using index_format::to_u64;
using index_format::zigzag;

// Writes one `blocks` row and one `keys` row per block. It sees only what finish() left in
// blocks(): with keys not finished it would store none and still succeed.
Status<AppError> insert_keys(const Connection& conn, std::int64_t chunk, const KeysBuilder& keys) {
  auto head = prepare(conn, "INSERT INTO blocks(chunk, block, rows, min_time, max_time, keyed, keys_digest, "
                            "checksum) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  MORVANE_TRY(head);
  auto body = prepare(conn, "INSERT INTO keys(chunk, block, bytes) VALUES (?1, ?2, ?3)");
  MORVANE_TRY(body);
  for (const KeysBuilder::Block& kb : keys.blocks()) {
    KeyBlock b = kb.head;
    // The builder does not know the chunk's id; it has to be in the head before block_checksum is
    // taken over it.
    b.chunk = chunk;
    // The digest ties the key bytes to this chunk and block, and goes into the head's checksum in
    // turn, so head and bytes vouch for each other though they lie in two tables.
    const std::uint64_t digest = keys_digest(chunk, b.block, kb.bytes);
    const std::int64_t values[] = {b.chunk, b.block, b.rows, b.min_time, b.max_time, b.keyed ? 1 : 0,
                                   to_i64(digest), to_i64(block_checksum(b, digest))};
    for (int i = 0; i < 8; ++i) {
      if (auto r = head->bind_int64(i + 1, values[i]); !r) return r;
    }
    if (auto r = head->run(); !r) return r;
    if (auto r = body->bind_int64(1, chunk); !r) return r;
    if (auto r = body->bind_int64(2, b.block); !r) return r;
    if (auto r = body->bind_blob(3, kb.bytes); !r) return r;
    if (auto r = body->run(); !r) return r;
  }
  return Unit{};
}

// Deletes chunk `id` with its postings, facets and keys.
Status<AppError> delete_chunk(const Connection& conn, std::int64_t id) {
  // Five separate statements, so the caller must hold a transaction: a failure between them would
  // otherwise leave a chunk with only some of its parts.
  for (const char* sql : {"DELETE FROM postings WHERE chunk = ?1", "DELETE FROM facets WHERE chunk = ?1",
                          "DELETE FROM blocks WHERE chunk = ?1", "DELETE FROM keys WHERE chunk = ?1",
                          "DELETE FROM chunks WHERE id = ?1"}) {
    auto st = prepare(conn, sql);
    MORVANE_TRY(st);
    if (auto b = st->bind_int64(1, id); !b) return b;
    if (auto r = st->run(); !r) return r;
  }
  return Unit{};
}

Status<AppError> insert_chunk_row(const Connection& conn, const IndexChunk& c) {
  auto st = prepare(conn, "INSERT INTO chunks(id, after_rowid, last_rowid, rows, digest, checksum) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  MORVANE_TRY(st);
  if (auto b = st->bind_int64(1, c.id); !b) return b;
  if (auto b = st->bind_int64(2, c.after_rowid); !b) return b;
  if (auto b = st->bind_int64(3, c.last_rowid); !b) return b;
  if (auto b = st->bind_int64(4, c.rows); !b) return b;
  if (auto b = st->bind_int64(5, to_i64(c.digest)); !b) return b;
  if (auto b = st->bind_int64(6, to_i64(chunk_checksum(c))); !b) return b;
  return st->run();
}

// Writes the postings of the grams (with their places), or of the labels
// (`facets`), of one chunk.
Status<AppError> insert_postings(const Connection& conn, std::int64_t chunk, const PostingsBuilder& postings,
                                 bool facets, const std::function<bool()>& keep_going) {
  auto st = prepare(conn, facets ? "INSERT INTO facets(chunk, label, count, rowids, checksum, skips) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                                 : "INSERT INTO postings(chunk, gram, count, rowids, checksum, skips, places, "
                                   "places_checksum) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  MORVANE_TRY(st);
  std::size_t n = 0;
  for (const PostingsBuilder::Slot* s : postings.sorted()) {
    // Asked once every 1024 lists rather than at each one. Stopping here leaves lists already
    // inserted, which the caller's uncommitted transaction has to take back.
    if ((++n & 1023) == 0 && !keep_going()) return err(aborted());
    const std::int64_t key = stored(s->gram);
    // The seal covers the chunk id and the key along with the bytes, so a list cannot be copied
    // under another chunk id as it stands; a merge has to seal it again.
    const ListSeal seal = seal_list(chunk, key, s->count, s->bytes, s->places);
    MORVANE_TRY(st->bind_int64(1, chunk));
    MORVANE_TRY(st->bind_int64(2, key));
    MORVANE_TRY(st->bind_int64(3, s->count));
    MORVANE_TRY(st->bind_blob(4, s->bytes));
    MORVANE_TRY(st->bind_int64(5, to_i64(seal.checksum)));
    MORVANE_TRY(st->bind_blob(6, seal.skips));
    // The facets statement has only six parameters; binding a seventh would be an error.
    if (!facets) {
      MORVANE_TRY(st->bind_blob(7, s->places));
      MORVANE_TRY(st->bind_int64(8, to_i64(seal.places_checksum)));
    }
    MORVANE_TRY(st->run());
  }
  return Unit{};
}

Status<AppError> insert_labels(const Connection& conn, const std::vector<Label>& labels) {
  if (labels.empty()) return Unit{};
  MORVANE_ASSIGN_OR_RETURN(auto st, prepare(conn, "INSERT INTO labels(id, kind, value, checksum) VALUES (?1, ?2, ?3, ?4)"));
  for (const Label& l : labels) {
    MORVANE_TRY(st.bind_int64(1, l.id));
    MORVANE_TRY(st.bind_int64(2, static_cast<std::int64_t>(l.kind)));
    // One column holds both kinds: a talker's name as a blob, a local_type as an integer. `kind`
    // tells which to expect.
    MORVANE_TRY(l.kind == LabelKind::Talker ? st.bind_blob(3, l.talker) : st.bind_int64(3, l.local_type));
    MORVANE_TRY(st.bind_int64(4, to_i64(label_checksum(l))));
    MORVANE_TRY(st.run());
  }
  return Unit{};
}

// One above the highest id present, or 1 in an empty table. Ids follow the order of writing, not
// of rowids: with chunks 1, 2, 3, replacing 2 gives its successor id 4.
Result<std::int64_t, AppError> next_chunk_id(const Connection& conn) {
  return query_int(conn, "SELECT COALESCE(MAX(id), 0) + 1 FROM chunks", 1);
}

}  // namespace

void KeysBuilder::add(const SortKey& key, bool keyed) {
  ++count_;
  // One unkeyed row makes the whole chunk unkeyed. This row is already counted above, hence the 0;
  // rows that come later are only counted.
  if (!keyed) unkeyed(0);
  if (!keyed_) return;
  const std::size_t before = rows_.capacity();
  rows_.push_back(key);
  memory_ += (rows_.capacity() - before) * sizeof(SortKey);
}

// The count must go on growing even without keys, since finish() gives it as the row count of the
// single unkeyed block.
void KeysBuilder::unkeyed(std::int64_t rows) {
  count_ += rows;
  keyed_ = false;
  memory_ -= rows_.capacity() * sizeof(SortKey);
  rows_ = {};
}

// Call it once, after the last row: it empties rows_, so a second call on a keyed chunk would
// clear the blocks and have nothing to build them from. A chunk without rows gets no block.
void KeysBuilder::finish(std::int64_t last_rowid) {
  blocks_.clear();
  if (count_ == 0) return;
  auto head = [&](std::int64_t rows) {
    KeyBlock h;
    // Taken before the block is pushed, so blocks are numbered from 0 by their position.
    h.block = static_cast<std::int64_t>(blocks_.size());
    // Both bounds are the chunk's, the same in every block: rows are sorted by time, so a block's
    // rowids may lie anywhere in the chunk.
    h.after_rowid = after_;
    h.last_rowid = last_rowid;
    h.rows = rows;
    return h;
  };
  if (!keyed_) {
    // An unkeyed chunk is one block for all its rows, with no key bytes and no times set.
    blocks_.push_back(Block{head(count_), {}});
    blocks_.back().head.keyed = false;
  } else {
    std::sort(rows_.begin(), rows_.end(), comes_before);
    for (std::size_t at = 0; at < rows_.size();) {
      // The last block takes what is left: 10000 rows at 4096 a block give 4096, 4096 and 1808.
      const std::size_t n = std::min<std::size_t>(rows_.size() - at, block_rows_);
      Block b{head(static_cast<std::int64_t>(n)), {}};
      // The sort puts the newest row first, so the block's first row has its greatest time and its
      // last row the smallest.
      b.head.max_time = rows_[at].create_time;
      b.head.min_time = rows_[at + n - 1].create_time;
      // The deltas start afresh in each block, so one can be decoded without those before it; the
      // decoder has to start from the same values.
      SortKey last{after_, b.head.max_time, 0};
      for (std::size_t i = at; i < at + n; ++i) {
        const SortKey& k = rows_[i];
        // Times only fall within a block, so their difference needs no sign; local_id and rowid
        // may go either way and are zigzagged. With after_ 100, rows of time 50, local_id 7, rowid
        // 103 and time 48, local_id 5, rowid 101 give 0, +7, +3 and then 2, -2, -2. Unsigned
        // subtraction wraps where a signed one could overflow.
        put_varint(b.bytes, to_u64(last.create_time) - to_u64(k.create_time));
        put_varint(b.bytes, zigzag(to_u64(k.local_id) - to_u64(last.local_id)));
        put_varint(b.bytes, zigzag(to_u64(k.rowid) - to_u64(last.rowid)));
        last = k;
      }
      memory_ += b.bytes.size();
      blocks_.push_back(std::move(b));
      at += n;
    }
  }
  memory_ -= rows_.capacity() * sizeof(SortKey);
  rows_ = {};
}

void PostingsBuilder::clear() {
  table_.clear();
  slots_.clear();
  memory_ = 0;
}

// Finds the slot of a key or makes one. The reference holds only until the next call, which may
// move slots_.
PostingsBuilder::Slot& PostingsBuilder::slot(std::uint64_t gram) {
  // At most half the table is filled, so a probe always meets an empty cell and ends. The first
  // call makes 1024 cells; once 512 slots are held, the next call doubles them to 2048. The size
  // stays a power of two, as the mask requires.
  if ((slots_.size() + 1) * 2 > table_.size()) {
    std::vector<std::uint32_t> bigger(std::max<std::size_t>(table_.size() * 2, 1024), 0);
    const std::size_t mask = bigger.size() - 1;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      // Must stay the same hash as in the lookup below, or moved keys would not be found. The
      // shift drops the product's low bits, which depend only on the key's low bits.
      std::size_t at = static_cast<std::size_t>((slots_[i].gram * 0x9E3779B97F4A7C15ULL) >> 20) & mask;
      while (bigger[at] != 0) at = (at + 1) & mask;
      bigger[at] = static_cast<std::uint32_t>(i + 1);
    }
    memory_ += (bigger.size() - table_.size()) * sizeof(std::uint32_t);
    table_ = std::move(bigger);
  }
  const std::size_t mask = table_.size() - 1;
  std::size_t at = static_cast<std::size_t>((gram * 0x9E3779B97F4A7C15ULL) >> 20) & mask;
  while (table_[at] != 0) {
    Slot& s = slots_[table_[at] - 1];
    if (s.gram == gram) return s;
    at = (at + 1) & mask;
  }
  slots_.push_back(Slot{gram, 0, 0, {}, {}});
  table_[at] = static_cast<std::uint32_t>(slots_.size());
  memory_ += sizeof(Slot);
  return slots_.back();
}

void PostingsBuilder::append(Slot& s, std::int64_t rowid) {
  const std::size_t before = s.bytes.capacity();
  // Rowids 5, 9 and 300 are stored as 5, 4 and 291. A rowid below the last one would wrap into a
  // huge delta.
  put_varint(s.bytes, to_u64(rowid) - to_u64(s.last));
  s.last = rowid;
  ++s.count;
  memory_ += s.bytes.capacity() - before;
}

void PostingsBuilder::add(std::int64_t rowid, const std::vector<GramAt>& grams) {
  // Equal grams must stand next to each other: each run gives the row one entry in the list and
  // one group of places. Split runs of a gram would list the row twice.
  for (std::size_t i = 0; i < grams.size();) {
    std::size_t end = i + 1;
    while (end < grams.size() && grams[end].gram == grams[i].gram) ++end;
    Slot& s = slot(grams[i].gram);
    append(s, rowid);
    const std::size_t before = s.places.capacity();
    append_places(s.places, grams.data() + i, grams.data() + end);
    memory_ += s.places.capacity() - before;
    i = end;
  }
}

void PostingsBuilder::add_key(std::uint64_t key, std::int64_t rowid) { append(slot(key), rowid); }

void PostingsBuilder::add_list(std::uint64_t key, const std::vector<std::int64_t>& rowids, std::string_view places) {
  Slot& s = slot(key);
  // The first delta is taken from the last rowid the slot already holds, so the bytes come out as
  // if one builder had seen all the rows.
  for (std::int64_t r : rowids) append(s, r);
  // A row's places do not depend on the rows before it: they follow on as they are.
  const std::size_t before = s.places.capacity();
  s.places.append(places);
  memory_ += s.places.capacity() - before;
}

// The pointers lead into slots_ and hold only until the builder is changed.
std::vector<const PostingsBuilder::Slot*> PostingsBuilder::sorted() const {
  std::vector<const Slot*> out;
  out.reserve(slots_.size());
  for (const Slot& s : slots_) out.push_back(&s);
  std::sort(out.begin(), out.end(), [](const Slot* a, const Slot* b) { return stored(a->gram) < stored(b->gram); });
  return out;
}

std::int64_t LabelTable::talker(std::string_view name) {
  auto it = talkers_.find(std::string(name));
  if (it != talkers_.end()) return it->second;
  // Talkers and local_types draw from one sequence, because both serve as keys in the same facets
  // lists: a first talker gets 1, and a local_type new after it gets 2.
  const std::int64_t id = next_++;
  talkers_.emplace(std::string(name), id);
  unwritten_.push_back(Label{id, LabelKind::Talker, std::string(name), 0});
  return id;
}

std::int64_t LabelTable::local_type(std::int64_t value) {
  auto it = local_types_.find(value);
  if (it != local_types_.end()) return it->second;
  const std::int64_t id = next_++;
  local_types_.emplace(value, id);
  unwritten_.push_back(Label{id, LabelKind::LocalType, {}, value});
  return id;
}

void LabelTable::assign(const std::vector<Label>& labels) {
  *this = LabelTable();
  for (const Label& l : labels) {
    if (l.kind == LabelKind::Talker) talkers_.emplace(l.talker, l.id);
    if (l.kind == LabelKind::LocalType) local_types_.emplace(l.local_type, l.id);
    // Numbering goes on above the highest id read, gaps or not: ids 4 and 9 make the next one 10.
    next_ = std::max(next_, l.id + 1);
  }
}

Result<IndexChunk, AppError> write_chunk(const Connection& conn, IndexChunk chunk, const ChunkParts& parts,
                                         LabelTable& labels, const std::function<bool()>& keep_going,
                                         std::optional<std::int64_t> replaces) {
  Transaction tx(conn, Transaction::Mode::Write);
  MORVANE_TRY(tx.begun());
  if (replaces) {
    // The stored proof spoke for the chunks as they were; it goes in the same transaction that
    // changes one of them.
    MORVANE_TRY(exec(conn, "DELETE FROM meta WHERE key = 'proof'"));
    // Deleted before the new id is chosen, so replacing the chunk with the highest id gives that
    // id out again.
    MORVANE_TRY(delete_chunk(conn, *replaces));
  }
  auto id = next_chunk_id(conn);
  MORVANE_TRY(id);
  chunk.id = *id;
  // New labels go in with the first chunk written after they were numbered, so its facets do not
  // name a label the file lacks.
  MORVANE_TRY(insert_labels(conn, labels.unwritten()));
  MORVANE_TRY(insert_postings(conn, chunk.id, parts.postings, false, keep_going));
  MORVANE_TRY(insert_postings(conn, chunk.id, parts.facets, true, keep_going));
  MORVANE_TRY(insert_keys(conn, chunk.id, parts.keys));
  MORVANE_TRY(insert_chunk_row(conn, chunk));
  MORVANE_TRY(tx.commit());
  // Only after the commit: if the write fails, the labels stay unwritten and go with the next
  // chunk.
  labels.written();
  return chunk;
}

Status<AppError> merge_chunks(const Connection& conn, const std::vector<IndexChunk>& merged, std::size_t block_rows,
                              const std::function<bool()>& keep_going) {
  // Also keeps front() and back() below from being called on an empty list.
  if (merged.size() < 2) return Unit{};
  IndexChunk out{0, merged.front().after_rowid, merged.back().last_rowid, 0, 0};
  ChunkParts parts(out.after_rowid, block_rows);
  for (const IndexChunk& c : merged) {
    out.rows += c.rows;
    // A chunk's digest is the wrapping sum of its rows' digests, so the sum over the chunks equals
    // the digest of all their rows, which is what a later check of the merged chunk recomputes.
    out.digest += c.digest;
  }
  // The lists of each chunk in turn, checked as they are read (damage is
  // never carried into the merged chunk), follow on from the one before.
  MORVANE_ASSIGN_OR_RETURN(auto reader, PostingsReader::open(conn, merged));
  // Label numbers hold for the whole file, so facet keys carry over unchanged and no labels need
  // writing.
  for (const bool facets : {false, true}) {
    PostingsBuilder& into = facets ? parts.facets : parts.postings;
    // The chunks must come in rowid order here, since add_list appends to what the earlier ones
    // gave.
    for (const IndexChunk& c : merged) {
      MORVANE_TRY(reader.chunk_lists(c, facets, [&into](std::uint64_t key, const std::vector<std::int64_t>& rowids,
                                                         std::string_view places) {
        into.add_list(key, rowids, places);
      }));
      if (!keep_going()) return err(aborted());
    }
  }
  // The keys of the merged chunks, sorted again as one chunk's.
  KeysBuilder& keys = parts.keys;
  std::vector<KeyBlock> heads;
  std::vector<SortKey> rows;
  for (const IndexChunk& c : merged) {
    heads.clear();
    MORVANE_TRY(reader.key_blocks(c, heads));
    for (const KeyBlock& b : heads) {
      if (!b.keyed) {
        // One unkeyed block leaves the merged chunk without order keys; its rows, and keyed ones
        // after it, still count.
        keys.unkeyed(b.rows);
        continue;
      }
      rows.clear();
      MORVANE_TRY(reader.block_keys(b, rows));
      for (const SortKey& k : rows) keys.add(k, true);
    }
  }
  keys.finish(out.last_rowid);
  // The chunks' contents are in memory by now; the reader and its statements on this connection
  // are given up before the write begins.
  reader = PostingsReader();

  Transaction tx(conn, Transaction::Mode::Write);
  if (!tx.open()) return tx.begun();
  // Chosen while the merged chunks still exist, unlike in write_chunk: merging 5, 6 and 7 gives 8.
  // The deletes below go by id and would otherwise remove the new lists too.
  auto id = next_chunk_id(conn);
  MORVANE_TRY(id);
  out.id = *id;
  MORVANE_TRY(insert_postings(conn, out.id, parts.postings, false, keep_going));
  MORVANE_TRY(insert_postings(conn, out.id, parts.facets, true, keep_going));
  if (auto s = insert_keys(conn, out.id, keys); !s) return s;
  for (const IndexChunk& c : merged) {
    if (auto s = delete_chunk(conn, c.id); !s) return s;
  }
  if (auto s = insert_chunk_row(conn, out); !s) return s;
  return tx.commit();
}

}  // namespace morvane
