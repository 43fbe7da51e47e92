/*
 * Creates and opens the index's SQLite file, and reads and writes the meta and chunks rows that
 * say what the index covers. open_index_file builds the schema on an empty file; read_index_state,
 * reset_index and write_proof then expect those tables to exist. The checksum functions turn a
 * row's values into 64-bit integers in a fixed order and hash them with a seed for that kind of
 * row, so writer and reader must both go through them. read_index_state relies on this to reject a
 * changed chunk row before using its bounds.
 */
#include "index/index_format.h"

#include <system_error>
#include <utility>

#include "core/sqlite_columns.h"
#include "index/index_lists.h"

namespace morvane {
namespace {

using index_format::chunk_checksum;
using index_format::damaged;
using index_format::to_u64;

// Kept in the file's user_version. It can't be 0, which is what a new database reports. The schema
// runs only on version 0, so a changed table, seed or field order needs a new number here to keep
// old files from being read as new ones.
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

}  // namespace

namespace index_format {

std::uint64_t chunk_checksum(const IndexChunk& c) {
  const std::int64_t fields[] = {c.id, c.after_rowid, c.last_rowid, c.rows, to_i64(c.digest)};
  return digest_bytes(std::string_view(reinterpret_cast<const char*>(fields), sizeof fields), 0xC4u);
}

// Both the talker and local_type are hashed whatever the kind, so the one a label does not use
// must hold the same value when written and when checked.
std::uint64_t label_checksum(const Label& l) {
  const std::int64_t fields[] = {l.id, static_cast<std::int64_t>(l.kind), l.local_type};
  return digest_bytes(l.talker, digest_bytes(std::string_view(reinterpret_cast<const char*>(fields), sizeof fields), 0x1Au));
}

// The digest comes from the parameter, not from `b.keys_digest`. The block's after_rowid and
// last_rowid are left out, as the blocks table has no columns for them.
std::uint64_t block_checksum(const KeyBlock& b, std::uint64_t keys_digest) {
  const std::int64_t fields[] = {b.chunk, b.block, b.rows, b.min_time, b.max_time, b.keyed ? 1 : 0,
                                 to_i64(keys_digest)};
  return digest_bytes(std::string_view(reinterpret_cast<const char*>(fields), sizeof fields), 0xB1u);
}

// Chunk and block number go in ahead of the bytes, so keys moved unchanged to another block no
// longer match.
std::uint64_t keys_digest(std::int64_t chunk, std::int64_t block, std::string_view bytes) {
  const std::int64_t fields[] = {chunk, block};
  const std::string_view head(reinterpret_cast<const char*>(fields), sizeof fields);
  return fast_checksum(bytes, digest_bytes(head, 0x4Bu));
}

AppError damaged(std::string_view what) { return AppError::message("search index file damaged: " + std::string(what)); }

AppError aborted() { return AppError::message("stopped"); }

}  // namespace index_format

// A strict order: time 20, id 1 comes before time 10, id 9, and a row never comes before itself,
// as sorting requires.
bool comes_before(const SortKey& a, const SortKey& b) {
  if (a.create_time != b.create_time) return a.create_time > b.create_time;
  if (a.local_id != b.local_id) return a.local_id > b.local_id;
  return a.rowid < b.rowid;
}

Result<Connection, AppError> open_index_file(const std::filesystem::path& path) {
  auto conn = open(path, OpenMode::ReadWriteCreate);
  MORVANE_TRY(conn);
  // The page size only takes effect on a new file.
  if (auto s = exec(*conn, "PRAGMA page_size = 8192; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                           "PRAGMA journal_size_limit = 67108864");
      !s) {
    return err(s.error());
  }
  MORVANE_ASSIGN_OR_RETURN(const std::int64_t format, query_int(*conn, "PRAGMA user_version"));
  if (format != 0 && format != kFormat) return err(AppError::message("index format " + std::to_string(format)));
  if (format == 0) {
    // Other programs' databases often have version 0 too; only one without any tables or indexes
    // is taken as new.
    MORVANE_ASSIGN_OR_RETURN(const std::int64_t tables, query_int(*conn, "SELECT COUNT(*) FROM sqlite_master"));
    if (tables != 0) return err(AppError::message("not an index file"));
    Transaction schema(*conn, Transaction::Mode::Write);
    MORVANE_TRY(schema.begun());
    // The version is set in the same transaction as the tables: an interrupted creation leaves an
    // empty file that can be tried again, not tables under version 0, which the check above
    // refuses.
    MORVANE_TRY(exec(*conn, std::string(kSchema) + "PRAGMA user_version = " + std::to_string(kFormat)));
    MORVANE_TRY(schema.commit());
  }
  return std::move(conn).value();
}

// A file that is already missing is no error, and a failure does not stop the remaining removals.
// The ".lock" file is left to the caller.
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
    if (key == "store") state.store = column::text_or_empty(*meta, 1);
    if (key == "proof") state.proof = column::bytes_or_empty(*meta, 1);
  }
  // The chain check below needs this order. The id settles ties: an empty chunk (100, 100] passes
  // only when read before (100, 200].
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
    // The first chunk must start after 0. Following (0, 100], a chunk starting after 90 overlaps
    // and one starting after 110 leaves a gap; both fail.
    if (c.after_rowid != expected || c.last_rowid < c.after_rowid) return err(damaged("chunks out of order"));
    state.chunks.push_back(c);
  }
  return state;
}

// Clearing meta also drops the old proof, which would otherwise vouch for chunks that are gone.
Status<AppError> reset_index(const Connection& conn, std::string_view store) {
  Transaction tx(conn, Transaction::Mode::Write);
  if (!tx.open()) return tx.begun();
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

// Replaces the earlier proof, as the key is unique. It starts no transaction, so it joins
// whichever one the caller has open.
Status<AppError> write_proof(const Connection& conn, std::string_view proof) {
  auto st = prepare(conn, "INSERT OR REPLACE INTO meta(key, value) VALUES ('proof', ?1)");
  MORVANE_TRY(st);
  if (auto b = st->bind_blob(1, proof); !b) return b;
  return st->run();
}

}  // namespace morvane
