#include "index/index_lists.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace morvane {
namespace {

// One block of a list with skips, as its table holds it: 24 bytes, little-endian.
struct Block {
  std::int64_t before = 0;      // the rowid before its first (0 for the first block)
  std::uint32_t rowids_at = 0;  // where it starts in the rowids
  std::uint32_t places_at = 0;  // and in the places
  std::uint32_t rowids_sum = 0;
  std::uint32_t places_sum = 0;
};
constexpr std::size_t kBlockBytes = 24;

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t get_le(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

std::uint64_t seed_of(std::int64_t chunk, std::int64_t key, std::int64_t n, std::uint64_t tag) {
  const std::int64_t fields[] = {chunk, key, n};
  return digest_bytes(std::string_view(reinterpret_cast<const char*>(fields), sizeof fields), tag);
}

std::uint32_t block_sum(std::string_view bytes, std::int64_t chunk, std::int64_t key, std::size_t block, bool places) {
  return static_cast<std::uint32_t>(
      fast_checksum(bytes, seed_of(chunk, key, static_cast<std::int64_t>(block), places ? 0xB9u : 0xB7u)));
}

// The block table of a list with skips.
class Table {
 public:
  explicit Table(const StoredList& list) : list_(list) {}
  std::size_t size() const { return list_.skips.size() / kBlockBytes; }
  Block at(std::size_t b) const {
    const char* p = list_.skips.data() + b * kBlockBytes;
    return Block{static_cast<std::int64_t>(get_le(p, 8)), static_cast<std::uint32_t>(get_le(p + 8, 4)),
                 static_cast<std::uint32_t>(get_le(p + 12, 4)), static_cast<std::uint32_t>(get_le(p + 16, 4)),
                 static_cast<std::uint32_t>(get_le(p + 20, 4))};
  }
  // The block that holds `rowid` if any does: the last whose rowid before lies below it.
  std::size_t find(std::int64_t rowid, std::size_t from) const {
    std::size_t lo = from, hi = size();  // at[lo].before < rowid holds for lo = from when called so
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (at(mid).before < rowid) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // The bytes of block `b` in the rowids, or in the places; empty when the
  // table does not fit them.
  std::string_view rowids(std::size_t b, bool& ok) const { return part(list_.rowids, b, false, ok); }
  std::string_view places(std::size_t b, bool& ok) const { return part(list_.places, b, true, ok); }
  std::int64_t rows(std::size_t b) const {
    return b + 1 < size() ? kSkipRows : list_.count - static_cast<std::int64_t>(b) * kSkipRows;
  }
  // Whether the table fits the list: a block for every kSkipRows rowids.
  bool fits() const {
    return list_.skips.size() % kBlockBytes == 0 && list_.count > kSkipRows &&
           static_cast<std::int64_t>(size()) == (list_.count + kSkipRows - 1) / kSkipRows;
  }

 private:
  std::string_view part(std::string_view all, std::size_t b, bool places, bool& ok) const {
    const Block here = at(b);
    const std::size_t from = places ? here.places_at : here.rowids_at;
    const std::size_t to = b + 1 < size() ? (places ? at(b + 1).places_at : at(b + 1).rowids_at) : all.size();
    if (from > to || to > all.size()) {
      ok = false;
      return {};
    }
    const std::string_view bytes = all.substr(from, to - from);
    ok = ok && block_sum(bytes, list_.chunk, list_.key, b, places) == (places ? here.places_sum : here.rowids_sum);
    return bytes;
  }

  const StoredList& list_;
};

// Reads one LEB128 value at `p` (before `end`), moving it along; a value
// cut short by the end takes what there is (the count a caller checks
// tells such a value apart).
inline std::uint64_t next_varint(const unsigned char*& p, const unsigned char* end) {
  const unsigned char first = *p++;
  if (first < 0x80) return first;  // nearly every delta and place
  std::uint64_t v = first & 0x7F;
  for (int shift = 7; p < end; shift += 7) {
    const unsigned char b = *p++;
    if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return v;
}

// Calls `f` with each rowid of `bytes` (deltas from `before`); the count.
template <class F>
std::int64_t each_delta(std::string_view bytes, std::int64_t before, F&& f) {
  std::uint64_t value = static_cast<std::uint64_t>(before);
  std::int64_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
  while (p < end) {
    value += next_varint(p, end);
    ++n;
    f(std::bit_cast<std::int64_t>(value));
  }
  return n;
}

// One row's places at `i` (see read_row_places), appended to `out` when given.
inline bool row_places(std::string_view bytes, std::size_t& i, std::vector<std::uint32_t>* out) {
  const auto* const start = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* p = start + i;
  const unsigned char* const end = start + bytes.size();
  std::uint64_t at = 0;
  for (;;) {
    if (end - p < 10) {
      // Near the end, where a value may be cut short: the careful way.
      i = static_cast<std::size_t>(p - start);
      std::uint64_t v = 0;
      if (!get_varint(bytes, i, v)) return false;
      p = start + i;
      at += v >> 1;
      if (at > UINT32_MAX) return false;
      if (out != nullptr) out->push_back(static_cast<std::uint32_t>(at));
      if ((v & 1) == 0) break;
      continue;
    }
    const std::uint64_t v = next_varint(p, end);
    at += v >> 1;
    if (at > UINT32_MAX) return false;
    if (out != nullptr) out->push_back(static_cast<std::uint32_t>(at));
    if ((v & 1) == 0) break;
  }
  i = static_cast<std::size_t>(p - start);
  return true;
}

// Whether the list's own checksum holds: of its table, or of a short list's rowids.
bool head_holds(const StoredList& list) {
  if (list.skips.empty()) {
    return list.count <= kSkipRows &&
           fast_checksum(list.rowids, seed_of(list.chunk, list.key, list.count, 0xA1u)) == list.checksum;
  }
  return Table(list).fits() && fast_checksum(list.skips, seed_of(list.chunk, list.key, list.count, 0xA5u)) == list.checksum;
}

// Calls `f` with each rowid of `list`, every block checked; false when one is not as sealed.
template <class F>
bool each_rowid(const StoredList& list, F&& f) {
  if (!head_holds(list)) return false;
  if (list.skips.empty()) return each_delta(list.rowids, 0, f) == list.count;
  const Table table(list);
  std::int64_t last = 0;
  for (std::size_t b = 0; b < table.size(); ++b) {
    bool ok = true;
    const std::string_view bytes = table.rowids(b, ok);
    if (!ok || table.at(b).before != last) return false;
    if (each_delta(bytes, last, [&](std::int64_t r) {
          last = r;
          f(r);
        }) != table.rows(b)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool get_varint(std::string_view bytes, std::size_t& i, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; i < bytes.size(); shift += 7) {
    const auto b = static_cast<unsigned char>(bytes[i++]);
    if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

std::uint64_t fast_checksum(std::string_view bytes, std::uint64_t seed) {
  constexpr std::uint64_t k1 = 0x9E3779B185EBCA87ULL, k2 = 0xC2B2AE3D27D4EB4FULL;
  std::uint64_t lanes[4] = {seed + k1 + k2, seed + k2, seed, seed - k1};
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int l = 0; l < 4; ++l) {
      std::uint64_t w;
      std::memcpy(&w, p + i + 8 * l, 8);
      lanes[l] = rotl(lanes[l] + w * k2, 31) * k1;
    }
  }
  std::uint64_t h = rotl(lanes[0], 1) + rotl(lanes[1], 7) + rotl(lanes[2], 12) + rotl(lanes[3], 18) + n;
  for (; i < n; ++i) h = rotl(h ^ (static_cast<unsigned char>(p[i]) * k1), 11) * k2;
  h ^= h >> 33;
  h *= k2;
  h ^= h >> 29;
  return h;
}

void append_places(std::string& out, const GramAt* first, const GramAt* last) {
  std::uint32_t before = 0;
  for (const GramAt* g = first; g != last; ++g) {
    put_varint(out, (std::uint64_t{g->at - before} << 1) | (g + 1 != last ? 1u : 0u));
    before = g->at;
  }
}

bool read_row_places(std::string_view bytes, std::size_t& i, std::vector<std::uint32_t>* out) {
  return row_places(bytes, i, out);
}

ListSeal seal_list(std::int64_t chunk, std::int64_t key, std::int64_t count, std::string_view rowids,
                   std::string_view places) {
  ListSeal seal;
  if (count <= kSkipRows) {
    seal.checksum = fast_checksum(rowids, seed_of(chunk, key, count, 0xA1u));
    seal.places_checksum = fast_checksum(places, seed_of(chunk, key, count, 0xA3u));
    return seal;
  }
  // Where each block of kSkipRows rowids starts in both values.
  std::vector<Block> blocks;
  std::size_t i = 0, j = 0;
  std::uint64_t value = 0;
  for (std::int64_t n = 0; n < count && i < rowids.size(); ++n) {
    if (n % kSkipRows == 0) {
      blocks.push_back(Block{std::bit_cast<std::int64_t>(value), static_cast<std::uint32_t>(i),
                             static_cast<std::uint32_t>(j), 0, 0});
    }
    std::uint64_t delta = 0;
    (void)get_varint(rowids, i, delta);
    value += delta;
    if (!places.empty()) (void)read_row_places(places, j, nullptr);
  }
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const std::size_t r_end = b + 1 < blocks.size() ? blocks[b + 1].rowids_at : rowids.size();
    const std::size_t p_end = b + 1 < blocks.size() ? blocks[b + 1].places_at : places.size();
    blocks[b].rowids_sum = block_sum(rowids.substr(blocks[b].rowids_at, r_end - blocks[b].rowids_at), chunk, key, b, false);
    blocks[b].places_sum = block_sum(places.substr(blocks[b].places_at, p_end - blocks[b].places_at), chunk, key, b, true);
    put_le(seal.skips, static_cast<std::uint64_t>(blocks[b].before), 8);
    put_le(seal.skips, blocks[b].rowids_at, 4);
    put_le(seal.skips, blocks[b].places_at, 4);
    put_le(seal.skips, blocks[b].rowids_sum, 4);
    put_le(seal.skips, blocks[b].places_sum, 4);
  }
  seal.checksum = fast_checksum(seal.skips, seed_of(chunk, key, count, 0xA5u));
  return seal;
}

bool decode_list(const StoredList& list, std::vector<std::int64_t>& out) {
  const std::size_t size = out.size();
  if (each_rowid(list, [&out](std::int64_t r) { out.push_back(r); })) return true;
  out.resize(size);
  return false;
}

bool check_places(const StoredList& list) {
  if (!head_holds(list)) return false;
  auto groups = [](std::string_view places) {
    std::int64_t n = 0;
    for (std::size_t i = 0; i < places.size(); ++n) {
      if (!row_places(places, i, nullptr)) return std::int64_t{-1};
    }
    return n;
  };
  if (list.skips.empty()) {
    return fast_checksum(list.places, seed_of(list.chunk, list.key, list.count, 0xA3u)) == list.places_checksum &&
           groups(list.places) == list.count;
  }
  const Table table(list);
  for (std::size_t b = 0; b < table.size(); ++b) {
    bool ok = true;
    const std::string_view places = table.places(b, ok);
    if (!ok || groups(places) != table.rows(b)) return false;
  }
  return true;
}

bool decode_list_into(const StoredList& list, std::int64_t after, std::vector<std::uint64_t>& bits) {
  const std::uint64_t span = 64 * static_cast<std::uint64_t>(bits.size());
  bool inside = true;
  const bool ok = each_rowid(list, [&](std::int64_t rowid) {
    const std::uint64_t i = std::bit_cast<std::uint64_t>(rowid) - std::bit_cast<std::uint64_t>(after) - 1;
    if (rowid <= after || i >= span) {
      inside = false;
      return;
    }
    bits[static_cast<std::size_t>(i / 64)] |= std::uint64_t{1} << (i % 64);
  });
  return ok && inside;
}

bool decode_list_within(const StoredList& list, const std::vector<std::int64_t>& within, std::size_t& at,
                        std::int64_t last_row, std::vector<std::int64_t>& out) {
  // Moves `at` to `rowid` and takes it when `within` holds it. A damaged list
  // need not be ascending: `at` only ever moves forward, by growing steps,
  // then a binary search: little work whether `within` is the shorter or
  // the longer.
  auto meet = [&](std::int64_t rowid) {
    if (at < within.size() && within[at] < rowid) {
      std::size_t below = at, step = 1;  // within[below] < rowid
      while (below + step < within.size() && within[below + step] < rowid) {
        below += step;
        step *= 2;
      }
      const auto first = within.begin() + static_cast<std::ptrdiff_t>(below + 1);
      const auto last = within.begin() + static_cast<std::ptrdiff_t>(std::min(below + step, within.size()));
      at = static_cast<std::size_t>(std::lower_bound(first, last, rowid) - within.begin());
    }
    if (at < within.size() && within[at] == rowid) out.push_back(rowid);
  };
  const std::size_t size = out.size();
  // With skips and few rows to look for, only the blocks that may hold them are read.
  const auto from = within.begin() + static_cast<std::ptrdiff_t>(std::min(at, within.size()));
  const std::int64_t wanted = std::upper_bound(from, within.end(), last_row) - from;
  if (list.skips.empty() || wanted * kSkipRows >= list.count) {
    if (each_rowid(list, meet)) return true;
    out.resize(size);
    return false;
  }
  if (!head_holds(list)) return false;
  const Table table(list);
  for (std::size_t b = 0; at < within.size() && within[at] <= last_row;) {
    b = table.find(within[at], b);
    bool ok = true;
    const std::string_view bytes = table.rowids(b, ok);
    std::int64_t last = table.at(b).before;
    const std::int64_t n = each_delta(bytes, last, [&](std::int64_t r) {
      last = r;
      meet(r);
    });
    if (!ok || n != table.rows(b)) {
      out.resize(size);
      return false;
    }
    // Every rowid of `within` up to this block's last is met.
    while (at < within.size() && within[at] <= last) ++at;
    if (b + 1 == table.size()) break;
    ++b;
  }
  return true;
}

bool decode_list_places(const StoredList& list, const std::vector<std::int64_t>* within, std::size_t& at,
                        std::int64_t last_row, std::vector<std::int64_t>& rows, RowPlaces& places) {
  const std::size_t kept_rows = rows.size(), kept_at = places.at.size(), kept_begin = places.begin.size();
  auto undo = [&] {
    rows.resize(kept_rows);
    places.at.resize(kept_at);
    places.begin.resize(kept_begin);
    return false;
  };
  // One block's (or a short list's) rowids and places side by side: the
  // rows that `within` holds (`at` moved along) kept with their places,
  // those of the others passed over.
  auto take = [&](std::string_view ids, std::string_view at_bytes, std::int64_t before, std::int64_t want) {
    const auto* p = reinterpret_cast<const unsigned char*>(ids.data());
    const unsigned char* const end = p + ids.size();
    const auto* q = reinterpret_cast<const unsigned char*>(at_bytes.data());
    const unsigned char* const q_end = q + at_bytes.size();
    std::uint64_t value = static_cast<std::uint64_t>(before);
    std::int64_t n = 0;
    while (p < end) {
      value += next_varint(p, end);
      ++n;
      const auto rowid = std::bit_cast<std::int64_t>(value);
      bool wanted = true;
      if (within != nullptr) {
        while (at < within->size() && (*within)[at] < rowid) ++at;
        wanted = at < within->size() && (*within)[at] == rowid;
      }
      if (wanted) {
        std::size_t i = static_cast<std::size_t>(q - reinterpret_cast<const unsigned char*>(at_bytes.data()));
        if (!row_places(at_bytes, i, &places.at)) return false;
        q = reinterpret_cast<const unsigned char*>(at_bytes.data()) + i;
        rows.push_back(rowid);
        places.close_row();
        continue;
      }
      // Passed over: each place's first byte says whether another follows.
      for (bool more = true; more;) {
        if (q >= q_end) return false;
        more = (*q & 1) != 0;
        while (q < q_end && (*q & 0x80) != 0) ++q;
        if (q >= q_end) return false;
        ++q;
      }
    }
    return n == want && q == q_end;
  };
  if (!head_holds(list)) return false;
  if (list.skips.empty()) {
    if (fast_checksum(list.places, seed_of(list.chunk, list.key, list.count, 0xA3u)) != list.places_checksum ||
        !take(list.rowids, list.places, 0, list.count)) {
      return undo();
    }
    return true;
  }
  const Table table(list);
  std::int64_t wanted = INT64_MAX;
  if (within != nullptr) {
    const auto from = within->begin() + static_cast<std::ptrdiff_t>(std::min(at, within->size()));
    wanted = std::upper_bound(from, within->end(), last_row) - from;
  }
  const bool sparse = wanted < INT64_MAX / kSkipRows && wanted * kSkipRows < list.count;
  for (std::size_t b = 0; b < table.size(); ++b) {
    if (sparse) {
      if (at >= within->size() || (*within)[at] > last_row) break;
      b = table.find((*within)[at], b);
    }
    bool ok = true;
    const std::string_view ids = table.rowids(b, ok);
    const std::string_view at_bytes = table.places(b, ok);
    if (!ok || !take(ids, at_bytes, table.at(b).before, table.rows(b))) return undo();
    // Every rowid of `within` up to this block's last is met.
    if (sparse && b + 1 < table.size()) {
      while (at < within->size() && (*within)[at] <= table.at(b + 1).before) ++at;
    }
  }
  return true;
}

}  // namespace morvane
