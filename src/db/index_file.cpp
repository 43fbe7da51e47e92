#include "db/index_file.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/sqlite_columns.h"

namespace morvane {
namespace {

constexpr int kFormat = 6;


// Tables whose rows hold long values are rowid tables, found through narrow
// indexes: a table without rowid keeps whole rows in its inner pages, and
// with lists of rowids in them its tree gets deep and every lookup reads
// many pages. The places of a gram come last in its row, after its rowids,
// so that reading the rowids reads none of them; a list's block table comes
// first (see index_lists.h).
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS chunks(id INTEGER PRIMARY KEY, after_rowid INTEGER NOT NULL, "
    "last_rowid INTEGER NOT NULL, rows INTEGER NOT NULL, digest INTEGER NOT NULL, "
    "checksum INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS postings(chunk INTEGER NOT NULL, gram INTEGER NOT NULL, count INTEGER NOT NULL, "
    "checksum INTEGER NOT NULL, places_checksum INTEGER NOT NULL, skips BLOB NOT NULL, rowids BLOB NOT NULL, "
    "places BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS postings_by_gram ON postings(chunk, gram, count);"
    "CREATE TABLE IF NOT EXISTS labels(id INTEGER PRIMARY KEY, kind INTEGER NOT NULL, value NOT NULL, "
    "checksum INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS labels_by_value ON labels(kind, value);"
    "CREATE TABLE IF NOT EXISTS facets(chunk INTEGER NOT NULL, label INTEGER NOT NULL, count INTEGER NOT NULL, "
    "checksum INTEGER NOT NULL, skips BLOB NOT NULL, rowids BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS facets_by_label ON facets(chunk, label, count);"
    "CREATE TABLE IF NOT EXISTS blocks(chunk INTEGER NOT NULL, block INTEGER NOT NULL, rows INTEGER NOT NULL, "
    "min_time INTEGER NOT NULL, max_time INTEGER NOT NULL, keyed INTEGER NOT NULL, "
    "keys_digest INTEGER NOT NULL, checksum INTEGER NOT NULL, PRIMARY KEY(chunk, block)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS keys(chunk INTEGER NOT NULL, block INTEGER NOT NULL, bytes BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_block ON keys(chunk, block);";

// Grams are stored as the signed integer of the same bits; the grams that
// begin with one character stay a contiguous range in that order.
std::int64_t stored(Gram g) { return std::bit_cast<std::int64_t>(g); }

// Differences of rowids, times and ids are taken on the unsigned form: it wraps around where
// signed arithmetic would overflow, and the reader's addition wraps back to the same value.
std::uint64_t to_u64(std::int64_t v) { return std::bit_cast<std::uint64_t>(v); }
std::int64_t to_i64(std::uint64_t v) { return std::bit_cast<std::int64_t>(v); }

// Moves the sign of a wrapped difference into the lowest bit, so that small steps either way stay
// short as varints: 1 becomes 2, -1 becomes 1, -2 becomes 3. unzigzag is the exact reverse.
std::uint64_t zigzag(std::uint64_t delta) { return (delta << 1) ^ (0 - (delta >> 63)); }
std::uint64_t unzigzag(std::uint64_t v) { return (v >> 1) ^ (0 - (v & 1)); }

// A transaction rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(const Connection& conn) : conn_(conn) {}
  ~Transaction() {
    // Runs on each early return of the functions below, which is how they undo a half-written
    // chunk without cleanup code of their own.
    if (open_) (void)exec(conn_, "ROLLBACK");
  }
  Status<AppError> begin() {
    // IMMEDIATE takes the write lock at once, so the chunk id that next_chunk_id reads inside the
    // transaction cannot be taken by another writer before it is used.
    auto s = exec(conn_, "BEGIN IMMEDIATE");
    open_ = s.ok();
    return s;
  }
  Status<AppError> commit() {
    auto s = exec(conn_, "COMMIT");
    // A failed COMMIT leaves open_ set, and the destructor then rolls back.
    if (s) open_ = false;
    return s;
  }

 private:
  const Connection& conn_;
  bool open_ = false;
};

// What a caller gets when its keep_going returned false; the work since the last commit is
// dropped.
AppError aborted() { return AppError::message("stopped"); }

// The error of a statement whose step failed, the statement reset for its next use.
AppError failed_step(Statement& st) {
  // The error is fetched first because SQLite reports the outcome of the latest call, which the
  // reset would be.
  AppError e = st.error();
  st.reset();
  return e;
}
AppError damaged(std::string_view what) { return AppError::message("search index file damaged: " + std::string(what)); }

// Checksums of the rows the index writes: a row that does not carry the
// checksum of its own values was changed outside this code, and nothing of
// the file is trusted then.
std::uint64_t chunk_checksum(const IndexChunk& c) {
  // The fields are digested as the raw bytes of 64-bit integers, which have no padding between
  // them, in the machine's own byte order. Adding, removing or reordering one changes the checksum
  // of every chunk row.
  const std::int64_t fields[] = {c.id, c.after_rowid, c.last_rowid, c.rows, to_i64(c.digest)};
  return digest_bytes(std::string_view(reinterpret_cast<const char*>(fields), sizeof fields), 0xC4u);
}

std::uint64_t label_checksum(const Label& l) {
  const std::int64_t fields[] = {l.id, static_cast<std::int64_t>(l.kind), l.local_type};
  return digest_bytes(l.talker, digest_bytes(std::string_view(reinterpret_cast<const char*>(fields), sizeof fields), 0x1Au));
}

// Covers the digest of the block's keys, not the keys themselves: a block's head can be checked
// without reading its keys row. The rowid bounds are left out because they are not stored here but
// copied from the chunk.
std::uint64_t block_checksum(const KeyBlock& b, std::uint64_t keys_digest) {
  const std::int64_t fields[] = {b.chunk, b.block, b.rows, b.min_time, b.max_time, b.keyed ? 1 : 0,
                                 to_i64(keys_digest)};
  return digest_bytes(std::string_view(reinterpret_cast<const char*>(fields), sizeof fields), 0xB1u);
}

std::uint64_t keys_digest(std::int64_t chunk, std::int64_t block, std::string_view bytes) {
  const std::int64_t fields[] = {chunk, block};
  const std::string_view head(reinterpret_cast<const char*>(fields), sizeof fields);
  return fast_checksum(bytes, digest_bytes(head, 0x4Bu));
}

// Stores the blocks that KeysBuilder::finish made, one row in blocks and one in keys for each, an
// unkeyed block included. Runs inside the caller's transaction.
Status<AppError> insert_keys(const Connection& conn, std::int64_t chunk, const KeysBuilder& keys) {
  auto head = prepare(conn, "INSERT INTO blocks(chunk, block, rows, min_time, max_time, keyed, keys_digest, "
                            "checksum) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  MORVANE_TRY(head);
  auto body = prepare(conn, "INSERT INTO keys(chunk, block, bytes) VALUES (?1, ?2, ?3)");
  MORVANE_TRY(body);
  for (const KeysBuilder::Block& kb : keys.blocks()) {
    KeyBlock b = kb.head;
    // The builder does not know the chunk's id, so it is filled in here, before both digests,
    // which cover it.
    b.chunk = chunk;
    const std::uint64_t digest = keys_digest(chunk, b.block, kb.bytes);
    // In the order of the parameters ?1 to ?8 of the statement above; the loop binds them by
    // position.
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

// Reads the key blocks of `chunk` with `st` (kBlocksSql), checking each
// against its checksum, and the blocks against each other and the chunk.
Status<AppError> read_key_blocks(Statement& st, const IndexChunk& chunk, std::vector<KeyBlock>& out) {
  if (auto b = st.bind_int64(1, chunk.id); !b) return b;
  // `out` may already hold the blocks of other chunks. On failure it is cut back to this length,
  // so the caller never sees part of a chunk.
  const std::size_t first = out.size();
  std::int64_t rows = 0;
  bool ok = true;
  for (;;) {
    const Step step = st.step();
    if (step == Step::Done) break;
    if (step == Step::Error) {
      out.resize(first);
      return err(failed_step(st));
    }
    KeyBlock b;
    b.chunk = chunk.id;
    b.block = column::int_or(st, 0, -1);
    b.after_rowid = chunk.after_rowid;
    b.last_rowid = chunk.last_rowid;
    b.rows = column::int_or(st, 1, 0);
    b.min_time = column::int_or(st, 2, 0);
    b.max_time = column::int_or(st, 3, 0);
    b.keyed = column::int_or(st, 4, 0) != 0;
    b.keys_digest = to_u64(column::int_or(st, 5, 0));
    const KeyBlock* before = out.size() > first ? &out.back() : nullptr;
    // Blocks are numbered from 0 without gaps and run from newest to oldest; neighbours may share
    // a time, as when equal times fall on both sides of a block's end. An unkeyed block is
    // accepted only as the chunk's sole block. The checks stop at the first bad block.
    ok = to_u64(column::int_or(st, 6, 0)) == block_checksum(b, b.keys_digest) &&
         b.block == static_cast<std::int64_t>(out.size() - first) && b.rows > 0 && b.min_time <= b.max_time &&
         (before == nullptr || (before->keyed && b.keyed && b.max_time <= before->min_time));
    if (!ok) break;
    rows += b.rows;
    out.push_back(b);
  }
  st.reset();
  // The blocks hold the chunk's rows, as many as it has.
  if (!ok || rows != chunk.rows) {
    out.resize(first);
    return err(damaged("key blocks"));
  }
  return Unit{};
}

// The columns are read by position in read_key_blocks, and its checks compare each block with the
// one before, so they depend on the ORDER BY.
constexpr const char* kBlocksSql =
    "SELECT block, rows, min_time, max_time, keyed, keys_digest, checksum FROM blocks "
    "WHERE chunk = ?1 ORDER BY block";
constexpr const char* kKeysSql = "SELECT bytes FROM keys WHERE chunk = ?1 AND block = ?2";

// Reads the keys of `block` (keyed) with `st` (kKeysSql) and appends them to `out`.
Status<AppError> read_block_keys(Statement& st, const KeyBlock& block, std::vector<SortKey>& out) {
  if (auto b = st.bind_int64(1, block.chunk); !b) return b;
  if (auto b = st.bind_int64(2, block.block); !b) return b;
  const Step step = st.step();
  if (step == Step::Error) return err(failed_step(st));
  if (step == Step::Done) {
    st.reset();
    return err(damaged("keys missing"));
  }
  const std::string_view bytes = column::stored(st, 0).bytes;
  bool ok = block.keyed && block.keys_digest == keys_digest(block.chunk, block.block, bytes);
  const std::size_t first = out.size();
  SortKey k{block.after_rowid, block.max_time, 0};
  out.reserve(out.size() + static_cast<std::size_t>(std::max<std::int64_t>(block.rows, 0)));
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
  while (ok && p < end) {
    std::uint64_t t = 0, l = 0, r = 0;
    ok = read_varint(p, end, t) && read_varint(p, end, l) && read_varint(p, end, r);
    const SortKey next{to_i64(to_u64(k.rowid) + unzigzag(r)), to_i64(to_u64(k.create_time) - t),
                       to_i64(to_u64(k.local_id) + unzigzag(l))};
    // In the search's order, within the chunk and the block's times.
    ok = ok && next.rowid > block.after_rowid && next.rowid <= block.last_rowid && next.create_time <= k.create_time &&
         (out.size() == first || comes_before(out.back(), next));
    k = next;
    out.push_back(k);
  }
  st.reset();
  const auto n = static_cast<std::int64_t>(out.size() - first);
  if (!ok || n == 0 || n != block.rows || out[first].create_time != block.max_time ||
      out.back().create_time != block.min_time) {
    out.resize(first);
    return err(damaged("keys"));
  }
  return Unit{};
}

// A list as a row (key, count, checksum, places_checksum, skips, rowids,
// places) of chunk `chunk` holds it; the views last until `st` steps again.
StoredList stored_list(const Statement& st, std::int64_t chunk) {
  return StoredList{chunk,
                    column::int_or(st, 0, 0),
                    column::int_or(st, 1, -1),
                    to_u64(column::int_or(st, 2, 0)),
                    to_u64(column::int_or(st, 3, 0)),
                    column::stored(st, 4).bytes,
                    column::stored(st, 5).bytes,
                    column::stored(st, 6).bytes};
}

// Deletes chunk `id` with its postings, facets and keys.
Status<AppError> delete_chunk(const Connection& conn, std::int64_t id) {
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

// `c.id` has to be final here, as the checksum covers it.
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
    if ((++n & 1023) == 0 && !keep_going()) return err(aborted());
    const std::int64_t key = stored(s->gram);
    const ListSeal seal = seal_list(chunk, key, s->count, s->bytes, s->places);
    MORVANE_TRY(st->bind_int64(1, chunk));
    MORVANE_TRY(st->bind_int64(2, key));
    MORVANE_TRY(st->bind_int64(3, s->count));
    MORVANE_TRY(st->bind_blob(4, s->bytes));
    MORVANE_TRY(st->bind_int64(5, to_i64(seal.checksum)));
    MORVANE_TRY(st->bind_blob(6, seal.skips));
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
    MORVANE_TRY(l.kind == LabelKind::Talker ? st.bind_blob(3, l.talker) : st.bind_int64(3, l.local_type));
    MORVANE_TRY(st.bind_int64(4, to_i64(label_checksum(l))));
    MORVANE_TRY(st.run());
  }
  return Unit{};
}

Result<std::int64_t, AppError> next_chunk_id(const Connection& conn) {
  // 1 for an empty table. An id can come back once the chunk with the highest id is deleted, so it
  // matters whether a caller deletes before or after this call.
  auto st = prepare(conn, "SELECT COALESCE(MAX(id), 0) + 1 FROM chunks");
  MORVANE_TRY(st);
  if (st->step() != Step::Row) return err(st->error());
  return column::int_or(*st, 0, 1);
}

}  // namespace

// Newest first, then the larger local id, then the smaller rowid: time 20 precedes time 10
// whatever the ids. The rowid settles ties, so distinct rows have one fixed order. Blocks are
// stored in this order, and read_block_keys rejects keys that break it or repeat.
bool comes_before(const SortKey& a, const SortKey& b) {
  if (a.create_time != b.create_time) return a.create_time > b.create_time;
  if (a.local_id != b.local_id) return a.local_id > b.local_id;
  return a.rowid < b.rowid;
}

void KeysBuilder::add(const SortKey& key, bool keyed) {
  ++count_;
  // One row without a key makes the whole chunk unkeyed. The row has been counted already, hence
  // the 0; later rows are still counted, but their keys are no longer kept.
  if (!keyed) unkeyed(0);
  if (!keyed_) return;
  const std::size_t before = rows_.capacity();
  rows_.push_back(key);
  memory_ += (rows_.capacity() - before) * sizeof(SortKey);
}

// Also called by merge_chunks, with the row count of a block that has no keys.
void KeysBuilder::unkeyed(std::int64_t rows) {
  count_ += rows;
  keyed_ = false;
  memory_ -= rows_.capacity() * sizeof(SortKey);
  rows_ = {};
}

// Turns the collected rows into blocks: none for no rows, a single one without keys when the chunk
// is unkeyed, otherwise runs of up to block_rows_ sorted keys.
void KeysBuilder::finish(std::int64_t last_rowid) {
  blocks_.clear();
  if (count_ == 0) return;
  auto head = [&](std::int64_t rows) {
    KeyBlock h;
    // The number is the count of blocks so far, so a head has to be made before its block is
    // pushed.
    h.block = static_cast<std::int64_t>(blocks_.size());
    h.after_rowid = after_;
    h.last_rowid = last_rowid;
    h.rows = rows;
    return h;
  };
  if (!keyed_) {
    blocks_.push_back(Block{head(count_), {}});
    blocks_.back().head.keyed = false;
  } else {
    std::sort(rows_.begin(), rows_.end(), comes_before);
    for (std::size_t at = 0; at < rows_.size();) {
      // 10 rows with block_rows_ 4 give blocks of 4, 4 and 2. block_rows_ has to be at least 1, or
      // `at` would not advance.
      const std::size_t n = std::min<std::size_t>(rows_.size() - at, block_rows_);
      Block b{head(static_cast<std::int64_t>(n)), {}};
      b.head.max_time = rows_[at].create_time;
      b.head.min_time = rows_[at + n - 1].create_time;
      // Each block starts afresh from its own head instead of the previous block's last key, so
      // that it can be decoded alone.
      SortKey last{after_, b.head.max_time, 0};
      for (std::size_t i = at; i < at + n; ++i) {
        const SortKey& k = rows_[i];
        // Times only fall within a sorted block, so their differences need no sign. Ids and rowids
        // can go either way and pass through zigzag.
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

PostingsBuilder::Slot& PostingsBuilder::slot(std::uint64_t gram) {
  if ((slots_.size() + 1) * 2 > table_.size()) {
    std::vector<std::uint32_t> bigger(std::max<std::size_t>(table_.size() * 2, 1024), 0);
    const std::size_t mask = bigger.size() - 1;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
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

// Stores the difference from the slot's previous rowid: 5, 9, 300 become the differences 5, 4, 291
// and the bytes 05 04 A3 02. Rowids should arrive in ascending order; a step back wraps to a
// ten-byte value and breaks the order that filtered reading needs.
void PostingsBuilder::append(Slot& s, std::int64_t rowid) {
  const std::size_t before = s.bytes.capacity();
  put_varint(s.bytes, to_u64(rowid) - to_u64(s.last));
  s.last = rowid;
  ++s.count;
  memory_ += s.bytes.capacity() - before;
}

void PostingsBuilder::add(std::int64_t rowid, const std::vector<GramAt>& grams) {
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
  for (std::int64_t r : rowids) append(s, r);
  // A row's places do not depend on the rows before it: they follow on as they are.
  const std::size_t before = s.places.capacity();
  s.places.append(places);
  memory_ += s.places.capacity() - before;
}

// The pointers lead into slots_ and are meant for use before the builder is changed again. The
// order is that of the signed stored form: grams with the highest bit set come first.
std::vector<const PostingsBuilder::Slot*> PostingsBuilder::sorted() const {
  std::vector<const Slot*> out;
  out.reserve(slots_.size());
  for (const Slot& s : slots_) out.push_back(&s);
  std::sort(out.begin(), out.end(), [](const Slot* a, const Slot* b) { return stored(a->gram) < stored(b->gram); });
  return out;
}

// Opens the index, creating it when missing. A file of another format, or one that holds tables
// but no format number, is refused and its tables are left alone.
Result<Connection, AppError> open_index_file(const std::filesystem::path& path) {
  auto conn = open(path, OpenMode::ReadWriteCreate);
  MORVANE_TRY(conn);
  // The page size only takes effect on a new file.
  if (auto s = exec(*conn, "PRAGMA page_size = 8192; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                           "PRAGMA journal_size_limit = 67108864");
      !s) {
    return err(s.error());
  }
  auto version = prepare(*conn, "PRAGMA user_version");
  MORVANE_TRY(version);
  if (version->step() != Step::Row) return err(version->error());
  const std::int64_t format = column::int_or(*version, 0, 0);
  // Ends the statement, so that its read is not still open when the tables are created.
  version = Statement();
  if (format != 0 && format != kFormat) return err(AppError::message("index format " + std::to_string(format)));
  if (format == 0) {
    // SQLite reports user_version 0 for a new file, but also for any database whose program never
    // set it. Only a file without a single table is taken as new.
    auto tables = prepare(*conn, "SELECT COUNT(*) FROM sqlite_master");
    MORVANE_TRY(tables);
    if (tables->step() != Step::Row) return err(tables->error());
    if (column::int_or(*tables, 0, 0) != 0) return err(AppError::message("not an index file"));
    tables = Statement();
    // The tables and the format number are committed together. If this is interrupted, the file
    // still reads as format 0 without tables, and the next opening starts over.
    if (auto s = exec(*conn, std::string("BEGIN IMMEDIATE;") + kSchema + "PRAGMA user_version = " +
                                 std::to_string(kFormat) + "; COMMIT");
        !s) {
      (void)exec(*conn, "ROLLBACK");
      return err(s.error());
    }
  }
  return std::move(conn).value();
}

// A file that is not there counts as removed, since std::filesystem::remove sets no error for it.
// Goes on after a failure, so as much as possible is deleted. The lock file is left to the caller.
bool remove_index_file(const std::filesystem::path& path) {
  bool ok = true;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::path p = path;
    p += suffix;
    std::error_code ec;
    std::filesystem::remove(p, ec);
    if (ec) ok = false;
  }
  return ok;
}

Result<IndexState, AppError> read_index_state(const Connection& conn) {
  IndexState state;
  auto meta = prepare(conn, "SELECT key, value FROM meta");
  MORVANE_TRY(meta);
  for (;;) {
    const Step step = meta->step();
    if (step == Step::Done) break;
    if (step == Step::Error) return err(meta->error());
    const std::string key = column::text_or_empty(*meta, 0);
    // A key that is missing leaves its field as it was made: a file just created has neither store
    // nor proof.
    if (key == "store") state.store = column::text_or_empty(*meta, 1);
    if (key == "proof") state.proof = column::bytes_or_empty(*meta, 1);
  }
  auto st = prepare(conn, "SELECT id, after_rowid, last_rowid, rows, digest, checksum FROM chunks "
                          "ORDER BY after_rowid, id");
  MORVANE_TRY(st);
  for (;;) {
    const Step step = st->step();
    if (step == Step::Done) break;
    if (step == Step::Error) return err(st->error());
    IndexChunk c;
    c.id = column::int_or(*st, 0, 0);
    c.after_rowid = column::int_or(*st, 1, 0);
    c.last_rowid = column::int_or(*st, 2, 0);
    c.rows = column::int_or(*st, 3, 0);
    c.digest = to_u64(column::int_or(*st, 4, 0));
    if (to_u64(column::int_or(*st, 5, 0)) != chunk_checksum(c)) return err(damaged("chunk row"));
    // Chunks that do not follow each other mean a damaged file: nothing is trusted.
    const std::int64_t expected = state.chunks.empty() ? 0 : state.chunks.back().last_rowid;
    // The first chunk has to start after rowid 0 and each next one where the previous ended.
    // Chunks 0 to 500 and 500 to 900 pass; 0 to 500 and 400 to 900, or a gap between them, are
    // reported as damage.
    if (c.after_rowid != expected || c.last_rowid < c.after_rowid) return err(damaged("chunks out of order"));
    state.chunks.push_back(c);
  }
  return state;
}

Status<AppError> reset_index(const Connection& conn, std::string_view store) {
  Transaction tx(conn);
  if (auto s = tx.begin(); !s) return s;
  if (auto s = exec(conn, "DELETE FROM postings; DELETE FROM facets; DELETE FROM labels; DELETE FROM blocks; "
                          "DELETE FROM keys; DELETE FROM chunks; DELETE FROM meta");
      !s) {
    return s;
  }
  auto st = prepare(conn, "INSERT INTO meta(key, value) VALUES ('store', ?1)");
  MORVANE_TRY(st);
  if (auto b = st->bind_text(1, store); !b) return b;
  if (auto r = st->run(); !r) return r;
  return tx.commit();
}

Status<AppError> write_proof(const Connection& conn, std::string_view proof) {
  auto st = prepare(conn, "INSERT OR REPLACE INTO meta(key, value) VALUES ('proof', ?1)");
  MORVANE_TRY(st);
  if (auto b = st->bind_blob(1, proof); !b) return b;
  return st->run();
}

std::int64_t LabelTable::talker(std::string_view name) {
  auto it = talkers_.find(std::string(name));
  if (it != talkers_.end()) return it->second;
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
    next_ = std::max(next_, l.id + 1);
  }
}

namespace {

// A label as a row of `labels` holds it (id, kind, value, checksum), checked against its checksum.
std::optional<Label> label_of(const Statement& st) {
  Label l;
  l.id = column::int_or(st, 0, 0);
  const std::int64_t kind = column::int_or(st, 1, 0);
  if (kind == static_cast<std::int64_t>(LabelKind::Talker)) {
    l.kind = LabelKind::Talker;
    l.talker = column::bytes_or_empty(st, 2);
  } else if (kind == static_cast<std::int64_t>(LabelKind::LocalType)) {
    l.kind = LabelKind::LocalType;
    l.local_type = column::int_or(st, 2, 0);
  } else {
    return std::nullopt;
  }
  if (to_u64(column::int_or(st, 3, 0)) != label_checksum(l)) return std::nullopt;
  return l;
}

}  // namespace

Result<std::vector<Label>, AppError> read_labels(const Connection& conn) {
  MORVANE_ASSIGN_OR_RETURN(auto st, prepare(conn, "SELECT id, kind, value, checksum FROM labels ORDER BY id"));
  std::vector<Label> out;
  for (;;) {
    const Step step = st.step();
    if (step == Step::Done) return out;
    if (step == Step::Error) return err(st.error());
    auto l = label_of(st);
    if (!l) return err(damaged("label"));
    out.push_back(std::move(*l));
  }
}

Result<IndexChunk, AppError> write_chunk(const Connection& conn, IndexChunk chunk, const ChunkParts& parts,
                                         LabelTable& labels, const std::function<bool()>& keep_going,
                                         std::optional<std::int64_t> replaces) {
  Transaction tx(conn);
  MORVANE_TRY(tx.begin());
  if (replaces) {
    MORVANE_TRY(exec(conn, "DELETE FROM meta WHERE key = 'proof'"));
    MORVANE_TRY(delete_chunk(conn, *replaces));
  }
  auto id = next_chunk_id(conn);
  MORVANE_TRY(id);
  chunk.id = *id;
  MORVANE_TRY(insert_labels(conn, labels.unwritten()));
  MORVANE_TRY(insert_postings(conn, chunk.id, parts.postings, false, keep_going));
  MORVANE_TRY(insert_postings(conn, chunk.id, parts.facets, true, keep_going));
  MORVANE_TRY(insert_keys(conn, chunk.id, parts.keys));
  MORVANE_TRY(insert_chunk_row(conn, chunk));
  MORVANE_TRY(tx.commit());
  labels.written();
  return chunk;
}

Status<AppError> merge_chunks(const Connection& conn, const std::vector<IndexChunk>& merged, std::size_t block_rows,
                              const std::function<bool()>& keep_going) {
  if (merged.size() < 2) return Unit{};
  IndexChunk out{0, merged.front().after_rowid, merged.back().last_rowid, 0, 0};
  ChunkParts parts(out.after_rowid, block_rows);
  for (const IndexChunk& c : merged) {
    out.rows += c.rows;
    out.digest += c.digest;
  }
  // The lists of each chunk in turn, checked as they are read (damage is
  // never carried into the merged chunk), follow on from the one before.
  auto gather = [&](bool facets) -> Status<AppError> {
    MORVANE_ASSIGN_OR_RETURN(
        auto st, prepare(conn, facets ? "SELECT label, count, checksum, 0, skips, rowids, x'' FROM facets WHERE chunk = ?1"
                                      : "SELECT gram, count, checksum, places_checksum, skips, rowids, places "
                                        "FROM postings WHERE chunk = ?1"));
    std::vector<std::int64_t> rowids;
    for (const IndexChunk& c : merged) {
      MORVANE_TRY(st.bind_int64(1, c.id));
      for (;;) {
        const Step step = st.step();
        if (step == Step::Done) break;
        if (step == Step::Error) return err(st.error());
        rowids.clear();
        const StoredList list = stored_list(st, c.id);
        if (!decode_list(list, rowids) || (!facets && !check_places(list))) {
          return err(damaged(facets ? "facets" : "postings"));
        }
        (facets ? parts.facets : parts.postings).add_list(to_u64(list.key), rowids, list.places);
      }
      st.reset();
      if (!keep_going()) return err(aborted());
    }
    return Unit{};
  };
  MORVANE_TRY(gather(false));
  MORVANE_TRY(gather(true));
  // The keys of the merged chunks, sorted again as one chunk's.
  KeysBuilder& keys = parts.keys;
  auto blocks = prepare(conn, kBlocksSql);
  MORVANE_TRY(blocks);
  auto body = prepare(conn, kKeysSql);
  MORVANE_TRY(body);
  std::vector<KeyBlock> heads;
  std::vector<SortKey> rows;
  for (const IndexChunk& c : merged) {
    heads.clear();
    if (auto r = read_key_blocks(*blocks, c, heads); !r) return r;
    for (const KeyBlock& b : heads) {
      if (!b.keyed) {
        keys.unkeyed(b.rows);
        continue;
      }
      rows.clear();
      if (auto r = read_block_keys(*body, b, rows); !r) return r;
      for (const SortKey& k : rows) keys.add(k, true);
    }
  }
  keys.finish(out.last_rowid);
  blocks = Statement();
  body = Statement();

  Transaction tx(conn);
  if (auto s = tx.begin(); !s) return s;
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

Result<PostingsReader, AppError> PostingsReader::open(const Connection& conn, std::vector<IndexChunk> chunks) {
  PostingsReader r;
  r.chunks_ = std::move(chunks);
  auto count = prepare(conn, "SELECT SUM(count) FROM postings WHERE chunk = ?1 AND gram BETWEEN ?2 AND ?3");
  MORVANE_TRY(count);
  auto rowids = prepare(conn, "SELECT gram, count, checksum, places_checksum, skips, rowids, x'' FROM postings "
                              "WHERE chunk = ?1 AND gram BETWEEN ?2 AND ?3");
  MORVANE_TRY(rowids);
  auto blocks = prepare(conn, kBlocksSql);
  MORVANE_TRY(blocks);
  auto keys = prepare(conn, kKeysSql);
  MORVANE_TRY(keys);
  r.conn_ = &conn;
  r.count_ = std::move(count).value();
  r.rowids_ = std::move(rowids).value();
  r.blocks_ = std::move(blocks).value();
  r.keys_ = std::move(keys).value();
  MORVANE_ASSIGN_OR_RETURN(r.places_, prepare(conn, "SELECT gram, count, checksum, places_checksum, skips, rowids, "
                                                    "places FROM postings WHERE chunk = ?1 AND gram = ?2"));
  MORVANE_ASSIGN_OR_RETURN(r.label_count_,
                           prepare(conn, "SELECT SUM(count) FROM facets WHERE chunk = ?1 AND label = ?2"));
  MORVANE_ASSIGN_OR_RETURN(r.label_rowids_, prepare(conn, "SELECT label, count, checksum, 0, skips, rowids, x'' "
                                                          "FROM facets WHERE chunk = ?1 AND label BETWEEN ?2 AND ?3"));
  return r;
}

Status<AppError> PostingsReader::rows_with_places(Gram gram, const std::vector<std::int64_t>* within,
                                                  std::vector<std::int64_t>& rows, RowPlaces& places) {
  std::size_t at = 0;
  for (const IndexChunk& c : chunks_) {
    if (within != nullptr) {
      // A chunk that holds none of the rows looked for is not looked at.
      while (at < within->size() && (*within)[at] <= c.after_rowid) ++at;
      if (at == within->size()) break;
      if ((*within)[at] > c.last_rowid) continue;
    }
    MORVANE_TRY(places_.bind_int64(1, c.id));
    MORVANE_TRY(places_.bind_int64(2, stored(gram)));
    const Step step = places_.step();
    if (step == Step::Error) return err(failed_step(places_));
    if (step == Step::Row && !decode_list_places(stored_list(places_, c.id), within, at, c.last_rowid, rows, places)) {
      places_.reset();
      return err(damaged("places"));
    }
    places_.reset();
  }
  return Unit{};
}

std::int64_t PostingsReader::label_count(std::int64_t id) {
  std::int64_t total = 0;
  for (const IndexChunk& c : chunks_) {
    if (!label_count_.bind_int64(1, c.id) || !label_count_.bind_int64(2, id)) return INT64_MAX;
    const Step step = label_count_.step();
    const std::int64_t n = step == Step::Row ? column::count(label_count_, 0) : 0;
    label_count_.reset();
    if (step != Step::Row) return INT64_MAX;
    total += n;
  }
  return total;
}

Result<std::optional<std::int64_t>, AppError> PostingsReader::talker_label(std::string_view name) {
  MORVANE_ASSIGN_OR_RETURN(auto st, prepare(*conn_, "SELECT id, kind, value, checksum FROM labels "
                                                    "WHERE kind = ?1 AND value = ?2"));
  MORVANE_TRY(st.bind_int64(1, static_cast<std::int64_t>(LabelKind::Talker)));
  MORVANE_TRY(st.bind_blob(2, name));
  const Step step = st.step();
  if (step == Step::Error) return err(st.error());
  if (step == Step::Done) return std::optional<std::int64_t>();
  auto l = label_of(st);
  if (!l || l->kind != LabelKind::Talker || l->talker != name) return err(damaged("label"));
  return std::optional<std::int64_t>(l->id);
}

Result<std::vector<Label>, AppError> PostingsReader::local_type_labels() {
  MORVANE_ASSIGN_OR_RETURN(auto st, prepare(*conn_, "SELECT id, kind, value, checksum FROM labels WHERE kind = ?1"));
  MORVANE_TRY(st.bind_int64(1, static_cast<std::int64_t>(LabelKind::LocalType)));
  std::vector<Label> out;
  for (;;) {
    const Step step = st.step();
    if (step == Step::Done) return out;
    if (step == Step::Error) return err(st.error());
    auto l = label_of(st);
    if (!l || l->kind != LabelKind::LocalType) return err(damaged("label"));
    out.push_back(std::move(*l));
  }
}

Status<AppError> PostingsReader::key_blocks(const IndexChunk& chunk, std::vector<KeyBlock>& out) {
  return read_key_blocks(blocks_, chunk, out);
}

Status<AppError> PostingsReader::block_keys(const KeyBlock& block, std::vector<SortKey>& out) {
  return read_block_keys(keys_, block, out);
}

// Adds up the stored counts without decoding any list. For a range this is an upper bound: a row
// containing three of its grams counts three times.
std::int64_t PostingsReader::count(Gram first, Gram last) {
  std::int64_t total = 0;
  for (const IndexChunk& c : chunks_) {
    if (!count_.bind_int64(1, c.id) || !count_.bind_int64(2, stored(first)) || !count_.bind_int64(3, stored(last))) {
      return INT64_MAX;
    }
    const Step step = count_.step();
    // SUM yields one row even when no gram matches, so a step that gives no row is an error and
    // not a count of 0.
    const std::int64_t n = step == Step::Row ? column::count(count_, 0) : 0;
    count_.reset();
    // A count that cannot be read is taken as too many to be worth reading.
    if (step != Step::Row) return INT64_MAX;
    total += n;
  }
  return total;
}

Status<AppError> PostingsReader::rowids(Gram first, Gram last, std::vector<std::int64_t>& out,
                                        const std::vector<std::int64_t>* within) {
  return read_lists(rowids_, stored(first), stored(last), out, within);
}

Status<AppError> PostingsReader::label_rowids(std::int64_t id, std::vector<std::int64_t>& out,
                                              const std::vector<std::int64_t>* within) {
  return read_lists(label_rowids_, id, id, out, within);
}

Status<AppError> PostingsReader::read_lists(Statement& lists, std::int64_t first, std::int64_t last,
                                            std::vector<std::int64_t>& out, const std::vector<std::int64_t>* within) {
  const bool range = first != last;
  // One gram's values follow each other in rowid order: read against `within`
  // as they are decoded. A range's are gathered per chunk in a bitmap of its
  // rowids (sorted instead when the chunk's rowids lie too far apart), then
  // filtered.
  const bool filtered = within != nullptr && !range;
  std::size_t at = 0;
  const std::size_t start = out.size();
  std::vector<std::uint64_t> bits;
  for (const IndexChunk& c : chunks_) {
    const std::size_t from = out.size();
    const std::uint64_t span = to_u64(c.last_rowid) - to_u64(c.after_rowid);
    const bool mapped = range && span <= (std::uint64_t{1} << 26);
    if (mapped) bits.assign(static_cast<std::size_t>(span / 64 + 1), 0);
    if (filtered) {
      // A chunk that holds none of the rows looked for is not looked at.
      while (at < within->size() && (*within)[at] <= c.after_rowid) ++at;
      if (at == within->size()) break;
      if ((*within)[at] > c.last_rowid) continue;
    }
    MORVANE_TRY(lists.bind_int64(1, c.id));
    MORVANE_TRY(lists.bind_int64(2, first));
    MORVANE_TRY(lists.bind_int64(3, last));
    for (;;) {
      const Step step = lists.step();
      if (step == Step::Done) break;
      if (step == Step::Error) return err(failed_step(lists));
      const StoredList list = stored_list(lists, c.id);
      const bool ok = filtered  ? decode_list_within(list, *within, at, c.last_rowid, out)
                      : mapped  ? decode_list_into(list, c.after_rowid, bits)
                                : decode_list(list, out);
      if (!ok) {
        lists.reset();
        return err(damaged("postings"));
      }
    }
    lists.reset();
    if (mapped) {
      for (std::size_t w = 0; w < bits.size(); ++w) {
        for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
          out.push_back(
              to_i64(to_u64(c.after_rowid) + 1 + w * 64 + static_cast<std::uint64_t>(std::countr_zero(word))));
        }
      }
      continue;
    }
    // Several grams of one chunk interleave; chunks themselves follow each other.
    if (range && out.size() - from > 1) {
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
      out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(from), out.end()), out.end());
    }
  }
  if (within != nullptr && range) {
    std::vector<std::int64_t> kept;
    std::set_intersection(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), within->begin(), within->end(),
                          std::back_inserter(kept));
    out.resize(start);
    out.insert(out.end(), kept.begin(), kept.end());
  }
  return Unit{};
}

}  // namespace morvane
