/*
 * Reads rowid lists, places, labels and order keys from the index's tables and checks them while
 * decoding. PostingsReader::open prepares the statements that most later calls bind, step and
 * reset, so a reader serves one call at a time. Rowids are appended chunk by chunk, which keeps
 * them ascending only because each chunk's rowids lie above those of the chunk before.
 * Contradictory data comes back as a damage error and a failed step as the statement's own, while
 * the counting methods turn any error into INT64_MAX. After an error, read_lists and
 * rows_with_places may leave part of the rows in the output.
 */
#include "index/index_reader.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <optional>
#include <utility>

#include "core/sqlite_columns.h"

namespace morvane {
namespace {

using index_format::block_checksum;
using index_format::damaged;
using index_format::keys_digest;
using index_format::label_checksum;
using index_format::stored;
using index_format::to_i64;
using index_format::to_u64;
using index_format::unzigzag;

// The error of a statement whose step failed, the statement reset for its next use.
AppError failed_step(Statement& st) {
  AppError e = st.error();
  st.reset();
  return e;
}
// Reads the key blocks of `chunk` with `st` (kBlocksSql), checking each
// against its checksum, and the blocks against each other and the chunk.
Status<AppError> read_key_blocks(Statement& st, const IndexChunk& chunk, std::vector<KeyBlock>& out) {
  if (auto b = st.bind_int64(1, chunk.id); !b) return b;
  // Blocks of earlier chunks may already be in `out`; an error while reading or checking cuts it
  // back to this size.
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
    // Blocks are numbered from 0 without gaps and run from newest to oldest: after one with times
    // 500 to 900, the next may reach up to 500 at most. A block without keys passes only as the
    // first and none may follow it, so such a chunk has a single block.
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
  // Keys are stored as steps from the one before, the first from after_rowid, the block's newest
  // time and local id 0. With after_rowid 100 and max_time 5000, steps of time 0, local id +7 and
  // rowid +3 give rowid 103, time 5000, local id 7; then 10, -2 and -1 give 102, 4990 and 5.
  SortKey k{block.after_rowid, block.max_time, 0};
  out.reserve(out.size() + static_cast<std::size_t>(std::max<std::int64_t>(block.rows, 0)));
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
  while (ok && p < end) {
    std::uint64_t t = 0, l = 0, r = 0;
    ok = read_varint(p, end, t) && read_varint(p, end, l) && read_varint(p, end, r);
    // The sums are made unsigned, where wrapping is defined, and the result is tested afterwards.
    // The time step carries no sign, because times only fall within a block.
    const SortKey next{to_i64(to_u64(k.rowid) + unzigzag(r)), to_i64(to_u64(k.create_time) - t),
                       to_i64(to_u64(k.local_id) + unzigzag(l))};
    // In the search's order, within the chunk and the block's times.
    ok = ok && next.rowid > block.after_rowid && next.rowid <= block.last_rowid && next.create_time <= k.create_time &&
         (out.size() == first || comes_before(out.back(), next));
    k = next;
    out.push_back(k);
  }
  // The reset waits until here because `bytes` is a view into the row the statement stands on.
  st.reset();
  const auto n = static_cast<std::int64_t>(out.size() - first);
  // The first and last keys have to hit the block's newest and oldest times exactly, so the bounds
  // that stand for a block without reading its keys agree with them. On damage the keys appended
  // here are taken off again.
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

// A label as a row of `labels` holds it (id, kind, value, checksum), checked against its checksum.
std::optional<Label> label_of(const Statement& st) {
  Label l;
  l.id = column::int_or(st, 0, 0);
  const std::int64_t kind = column::int_or(st, 1, 0);
  // The kind decides how column 2 is read: as bytes for a talker, as an integer for a local type.
  // An unknown kind and a wrong checksum both give nothing, which the callers report as damage.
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

// Every label that `st` gives (rows as label_of reads them), each of `kind`
// when given; one that is not fails it as damage.
Result<std::vector<Label>, AppError> labels_of(Statement& st, std::optional<LabelKind> kind = std::nullopt) {
  // The statement is not reset on return, since both callers prepare one of their own for this
  // single use.
  std::vector<Label> out;
  for (;;) {
    const Step step = st.step();
    if (step == Step::Done) return out;
    if (step == Step::Error) return err(st.error());
    auto l = label_of(st);
    if (!l || (kind && l->kind != *kind)) return err(damaged("label"));
    out.push_back(std::move(*l));
  }
}

}  // namespace

Result<std::vector<Label>, AppError> read_labels(const Connection& conn) {
  MORVANE_ASSIGN_OR_RETURN(auto st, prepare(conn, "SELECT id, kind, value, checksum FROM labels ORDER BY id"));
  return labels_of(st);
}

// The chunks have to come in ascending rowid order without overlap, because the reading methods
// skip and stop by it. The address of `conn` is kept for the label lookups, so the connection has
// to outlive the reader.
Result<PostingsReader, AppError> PostingsReader::open(const Connection& conn, std::vector<IndexChunk> chunks) {
  PostingsReader r;
  r.chunks_ = std::move(chunks);
  auto count = prepare(conn, "SELECT SUM(count) FROM postings WHERE chunk = ?1 AND gram BETWEEN ?2 AND ?3");
  MORVANE_TRY(count);
  // An empty blob takes the place of the places, so they are not fetched when only rowids are
  // wanted, and the columns still line up with stored_list.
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
  // Facets are read without places: the 0 and the empty blob fill the columns that stored_list
  // expects.
  MORVANE_ASSIGN_OR_RETURN(r.label_rowids_, prepare(conn, "SELECT label, count, checksum, 0, skips, rowids, x'' "
                                                          "FROM facets WHERE chunk = ?1 AND label BETWEEN ?2 AND ?3"));
  MORVANE_ASSIGN_OR_RETURN(r.chunk_postings_, prepare(conn, "SELECT gram, count, checksum, places_checksum, skips, "
                                                            "rowids, places FROM postings WHERE chunk = ?1"));
  MORVANE_ASSIGN_OR_RETURN(r.chunk_facets_, prepare(conn, "SELECT label, count, checksum, 0, skips, rowids, x'' "
                                                          "FROM facets WHERE chunk = ?1"));
  return r;
}

// Hands the chunk's lists to `f` one at a time, in no promised order. The rowids buffer is reused
// and the places are a view into the current row, so `f` has to copy what it keeps. When a list
// turns out damaged, `f` has already seen those before it, so its work has to be dropped on an
// error. Places are checked for postings only.
Status<AppError> PostingsReader::chunk_lists(const IndexChunk& chunk, bool facets, const ListVisitor& f) {
  Statement& st = facets ? chunk_facets_ : chunk_postings_;
  MORVANE_TRY(st.bind_int64(1, chunk.id));
  std::vector<std::int64_t> rowids;
  for (;;) {
    const Step step = st.step();
    if (step == Step::Done) break;
    if (step == Step::Error) return err(failed_step(st));
    rowids.clear();
    const StoredList list = stored_list(st, chunk.id);
    if (!decode_list(list, rowids) || (!facets && !check_places(list))) {
      st.reset();
      return err(damaged(facets ? "facets" : "postings"));
    }
    f(to_u64(list.key), rowids, list.places);
  }
  st.reset();
  return Unit{};
}

// Walks `within` and the chunks side by side with one cursor, `at`. With {50, 150, 250} and a
// chunk of rowids 101 to 200, 50 is passed over and 150 makes the chunk worth reading; a next
// chunk of 201 to 240 is skipped, as 250 lies past it. Both lists have to be ascending for this.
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
    // No row means that the chunk lacks the gram, which adds nothing and is no error.
    if (step == Step::Row && !decode_list_places(stored_list(places_, c.id), within, at, c.last_rowid, rows, places)) {
      places_.reset();
      return err(damaged("places"));
    }
    places_.reset();
  }
  return Unit{};
}

std::int64_t PostingsReader::label_count(std::int64_t id) { return sum_over_chunks(label_count_, {id}); }

Result<std::optional<std::int64_t>, AppError> PostingsReader::talker_label(std::string_view name) {
  MORVANE_ASSIGN_OR_RETURN(auto st, prepare(*conn_, "SELECT id, kind, value, checksum FROM labels "
                                                    "WHERE kind = ?1 AND value = ?2"));
  MORVANE_TRY(st.bind_int64(1, static_cast<std::int64_t>(LabelKind::Talker)));
  // Bound as a blob, because SQLite never finds a blob equal to a text.
  MORVANE_TRY(st.bind_blob(2, name));
  const Step step = st.step();
  if (step == Step::Error) return err(st.error());
  // An unknown name gives an empty value, so that callers can tell it from a damaged label.
  if (step == Step::Done) return std::optional<std::int64_t>();
  auto l = label_of(st);
  if (!l || l->kind != LabelKind::Talker || l->talker != name) return err(damaged("label"));
  return std::optional<std::int64_t>(l->id);
}

Result<std::vector<Label>, AppError> PostingsReader::local_type_labels() {
  MORVANE_ASSIGN_OR_RETURN(auto st, prepare(*conn_, "SELECT id, kind, value, checksum FROM labels WHERE kind = ?1"));
  MORVANE_TRY(st.bind_int64(1, static_cast<std::int64_t>(LabelKind::LocalType)));
  return labels_of(st, LabelKind::LocalType);
}

Status<AppError> PostingsReader::key_blocks(const IndexChunk& chunk, std::vector<KeyBlock>& out) {
  return read_key_blocks(blocks_, chunk, out);
}

Status<AppError> PostingsReader::block_keys(const KeyBlock& block, std::vector<SortKey>& out) {
  return read_block_keys(keys_, block, out);
}

std::int64_t PostingsReader::count(Gram first, Gram last) {
  return sum_over_chunks(count_, {stored(first), stored(last)});
}

// The chunk goes to the first parameter and `keys` to those from ?2 on, so one loop serves both a
// range of grams and a single label.
std::int64_t PostingsReader::sum_over_chunks(Statement& counts, std::initializer_list<std::int64_t> keys) {
  std::int64_t total = 0;
  for (const IndexChunk& c : chunks_) {
    if (!counts.bind_int64(1, c.id)) return INT64_MAX;
    int index = 2;
    for (const std::int64_t key : keys) {
      if (!counts.bind_int64(index++, key)) return INT64_MAX;
    }
    const Step step = counts.step();
    // SUM without GROUP BY gives one row even when nothing matches, so a step without a row is a
    // failure. The value is read before the reset, which ends the row.
    const std::int64_t n = step == Step::Row ? column::count(counts, 0) : 0;
    counts.reset();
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
  // The same id as both bounds makes this a single list, so read_lists filters it by `within`
  // while decoding.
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
    // The chunk's rowids run from after_rowid + 1 to last_rowid. The difference is taken unsigned
    // so that distant ends cannot overflow.
    const std::uint64_t span = to_u64(c.last_rowid) - to_u64(c.after_rowid);
    // A span of 2^26 keeps the bitmap to about 8 MiB; a range over a wider chunk is decoded onto
    // `out` and sorted.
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
      // Bit i stands for rowid after_rowid + 1 + i, and each pass clears the lowest set bit, so
      // rowids come out ascending and a row held by several grams comes out once. With after_rowid
      // 100, bit 2 of word 1 is 100 + 1 + 64 + 2 = 167.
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
  // Only what this call added is filtered; rows that `out` held before `start` stay. The
  // intersection goes through `kept`, because std::set_intersection may not write over its own
  // input.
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
