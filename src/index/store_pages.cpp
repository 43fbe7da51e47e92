#include "index/store_pages.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/sqlite_columns.h"
#include "index/index_lists.h"

namespace morvane {
namespace {

constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
// Bytes per read.
constexpr std::uint32_t kReadBytes = 1u << 20;
constexpr int kMaxDepth = 40;

AppError malformed(const std::string& what) {
  return AppError::message("message_all.db 的页面无法识别: " + what, ErrorKind::StoreFailing);
}

std::uint32_t be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A varint of the file format at `p` (at most `n` bytes there); false when it runs past them.
bool varint(const unsigned char* p, std::size_t n, std::uint64_t& value, std::size_t& used) {
  value = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (i >= n) return false;
    if (i == 8) {
      value = (value << 8) | p[i];
      used = 9;
      return true;
    }
    value = (value << 7) | (p[i] & 0x7F);
    if ((p[i] & 0x80) == 0) {
      used = i + 1;
      return true;
    }
  }
  return false;
}

// A 64-bit digest of one page (not cryptographic; for noticing that a page
// changed). Never 0: 0 is the digest of no page.
std::uint64_t page_digest(const unsigned char* p, std::size_t n) {
  const std::uint64_t h = fast_checksum(std::string_view(reinterpret_cast<const char*>(p), n), 0);
  return h == 0 ? 1 : h;
}

// Adds the 32-bit words of `data` to the checksum (s0, s1) as the WAL does.
void wal_checksum(bool big_endian, const unsigned char* data, std::size_t n, std::uint32_t& s0, std::uint32_t& s1) {
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint32_t x0, x1;
    if (big_endian) {
      x0 = be32(data + i);
      x1 = be32(data + i + 4);
    } else {
      x0 = std::uint32_t{data[i]} | (std::uint32_t{data[i + 1]} << 8) | (std::uint32_t{data[i + 2]} << 16) |
           (std::uint32_t{data[i + 3]} << 24);
      x1 = std::uint32_t{data[i + 4]} | (std::uint32_t{data[i + 5]} << 8) | (std::uint32_t{data[i + 6]} << 16) |
           (std::uint32_t{data[i + 7]} << 24);
    }
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
}

// Reads the committed frames of the WAL the connection has open into
// `wal`: from where `wal` left off when it is a state of this same WAL (its
// salts), else from the start. The pages of the frames read are appended to
// `changed`. Frames count up to the last commit whose salts and checksums
// hold. Returns whether it went on from `wal`; a store without a WAL leaves
// `wal` not present.
Result<bool, AppError> read_wal(const Connection& store, std::uint32_t page_size, PageLedger::Wal& wal,
                                std::vector<std::uint32_t>& changed) {
  unsigned char head[32];
  MORVANE_ASSIGN_OR_RETURN(std::size_t got, read_store_file(store, StoreFile::Log, 0, reinterpret_cast<char*>(head), 32));
  const std::uint32_t magic = got < 32 ? 0 : be32(head);
  if ((magic & 0xFFFFFFFEu) != 0x377F0682u || be32(head + 8) != page_size) {
    wal = {};
    return false;
  }
  const bool big_endian = (magic & 1) != 0;
  const std::uint32_t salt1 = be32(head + 16), salt2 = be32(head + 20);
  const bool goes_on = wal.present && wal.big_endian == big_endian && wal.salt1 == salt1 && wal.salt2 == salt2;
  if (!goes_on) {
    std::uint32_t s0 = 0, s1 = 0;
    wal_checksum(big_endian, head, 24, s0, s1);
    wal = {};
    if (s0 != be32(head + 24) || s1 != be32(head + 28)) return false;
    wal = PageLedger::Wal{true, big_endian, salt1, salt2, 32, s0, s1, 0, {}};
  }

  std::uint32_t s0 = wal.sum0, s1 = wal.sum1;
  std::vector<std::pair<std::uint32_t, std::int64_t>> pending;  // frames after the last commit seen
  std::vector<unsigned char> frame(24 + page_size);
  for (std::int64_t at = wal.end;; at += static_cast<std::int64_t>(frame.size())) {
    MORVANE_ASSIGN_OR_RETURN(std::size_t n, read_store_file(store, StoreFile::Log, at,
                                                            reinterpret_cast<char*>(frame.data()), frame.size()));
    if (n < frame.size()) break;
    const std::uint32_t page = be32(frame.data());
    if (page == 0 || be32(frame.data() + 8) != salt1 || be32(frame.data() + 12) != salt2) break;
    wal_checksum(big_endian, frame.data(), 8, s0, s1);
    wal_checksum(big_endian, frame.data() + 24, page_size, s0, s1);
    if (s0 != be32(frame.data() + 16) || s1 != be32(frame.data() + 20)) break;
    pending.emplace_back(page, at + 24);
    if (const std::uint32_t pages_after = be32(frame.data() + 4); pages_after != 0) {
      // A commit: its frames and those before it count.
      wal.db_pages = pages_after;
      for (const auto& [p, o] : pending) {
        wal.pages[p] = o;
        changed.push_back(p);
      }
      pending.clear();
      wal.end = at + static_cast<std::int64_t>(frame.size());
      wal.sum0 = s0;
      wal.sum1 = s1;
    }
  }
  return goes_on;
}

// Reads pages of the store as the connection's moment has them: from the
// WAL where it holds a committed copy, else from the database file.
class PageReader {
 public:
  PageReader(const Connection& store, std::uint32_t page_size, const PageLedger::Wal& wal)
      : store_(store), page_size_(page_size), wal_(wal) {}

  // Reads `count` pages from `first` on into `out` (count * page_size bytes).
  Status<AppError> read(std::uint32_t first, std::uint32_t count, unsigned char* out) const {
    const std::size_t bytes = std::size_t{count} * page_size_;
    MORVANE_ASSIGN_OR_RETURN(std::size_t n, read_store_file(store_, StoreFile::Database,
                                                            std::int64_t{first - 1} * page_size_,
                                                            reinterpret_cast<char*>(out), bytes));
    if (n < bytes) std::memset(out + n, 0, bytes - n);  // past the end of the file: pages only the WAL holds
    for (std::uint32_t i = 0; i < count; ++i) {
      auto it = wal_.pages.find(first + i);
      if (it == wal_.pages.end()) continue;
      MORVANE_ASSIGN_OR_RETURN(std::size_t got, read_store_file(store_, StoreFile::Log, it->second,
                                                                reinterpret_cast<char*>(out) + std::size_t{i} * page_size_,
                                                                page_size_));
      if (got < page_size_) return err(malformed("WAL 比预期的短"));
    }
    return Unit{};
  }

 private:
  const Connection& store_;
  std::uint32_t page_size_;
  const PageLedger::Wal& wal_;
};

// Walks the table's b-tree from its root: its leaves in rowid order, with
// the rowids the interior pages' keys leave to each. Every leaf of a b-tree
// lies at the same depth, found down the first children; the leaves
// themselves are not read here (the pass over the file checks their type).
Status<AppError> walk(const PageReader& pages, std::uint32_t page_count, std::uint32_t usable, PageLedger& ledger) {
  struct Visit {
    std::uint32_t page;
    std::int64_t after, last;
    int depth;
  };
  std::vector<unsigned char> buf(ledger.page_size);
  auto bad = [](std::uint32_t page, const char* what) {
    return err(malformed("第 " + std::to_string(page) + " 页" + what));
  };
  auto read_page = [&](std::uint32_t page) -> Status<AppError> {
    if (page == 0 || page > page_count) return bad(page, "");
    return pages.read(page, 1, buf.data());
  };
  int leaf_depth = 0;
  for (std::uint32_t page = ledger.root;; ++leaf_depth) {
    if (leaf_depth > kMaxDepth) return bad(page, "");
    MORVANE_TRY(read_page(page));
    const std::size_t hdr = page == 1 ? 100 : 0;
    if (buf[hdr] == 0x0D) break;
    if (buf[hdr] != 0x05) return bad(page, "的类型");
    const std::uint32_t cells = be16(&buf[hdr + 3]);
    page = cells == 0 ? be32(&buf[hdr + 8]) : be32(&buf[be16(&buf[hdr + 12])]);
  }

  std::vector<bool> seen(page_count + 1, false);
  std::vector<Visit> stack{{ledger.root, kNoBound, kTop, 0}};
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    if (v.page == 0 || v.page > page_count || seen[v.page]) return bad(v.page, "");
    seen[v.page] = true;
    if (v.depth == leaf_depth) {
      ledger.leaf_at[v.page - 1] = static_cast<std::int32_t>(ledger.leaves.size());
      ledger.leaves.push_back({v.last, v.page});
      continue;
    }
    MORVANE_TRY(read_page(v.page));
    const std::size_t hdr = v.page == 1 ? 100 : 0;
    if (buf[hdr] != 0x05) return bad(v.page, "的类型");
    const std::uint32_t cells = be16(&buf[hdr + 3]);
    if (hdr + 12 + 2 * std::size_t{cells} > usable) return bad(v.page, "");
    // Children in order; pushed last to first, so that the leaves come out in rowid order.
    std::vector<Visit> children;
    std::int64_t after = v.after;
    for (std::uint32_t i = 0; i < cells; ++i) {
      const std::uint32_t at = be16(&buf[hdr + 12 + 2 * i]);
      std::uint64_t key = 0;
      std::size_t used = 0;
      if (at + 4 >= usable || !varint(&buf[at + 4], usable - at - 4, key, used)) return bad(v.page, "的单元");
      const auto k = static_cast<std::int64_t>(key);
      if (k < after || k > v.last) return bad(v.page, "的键");
      children.push_back({be32(&buf[at]), after, k, v.depth + 1});
      after = k;
    }
    children.push_back({be32(&buf[hdr + 8]), after, v.last, v.depth + 1});
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return Unit{};
}

// The first overflow page of each cell of a table leaf that has one.
Status<AppError> overflow_heads(const unsigned char* page, std::uint32_t number, std::uint32_t usable,
                                std::vector<std::uint32_t>& out) {
  out.clear();
  const std::size_t hdr = number == 1 ? 100 : 0;
  const std::uint32_t cells = be16(page + hdr + 3);
  if (hdr + 8 + 2 * std::size_t{cells} > usable) return err(malformed("第 " + std::to_string(number) + " 页"));
  const std::uint64_t max_local = usable - 35;
  const std::uint64_t min_local = (std::uint64_t{usable - 12} * 32 / 255) - 23;
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::uint32_t at = be16(page + hdr + 8 + 2 * i);
    std::uint64_t payload = 0, rowid = 0;
    std::size_t a = 0, b = 0;
    if (at >= usable || !varint(page + at, usable - at, payload, a) ||
        !varint(page + at + a, usable - at - a, rowid, b)) {
      return err(malformed("第 " + std::to_string(number) + " 页的单元"));
    }
    if (payload <= max_local) continue;
    const std::uint64_t k = min_local + (payload - min_local) % (usable - 4);
    const std::uint64_t local = k <= max_local ? k : min_local;
    const std::uint64_t head_at = at + a + b + local;
    if (head_at + 4 > usable) return err(malformed("第 " + std::to_string(number) + " 页的单元"));
    out.push_back(be32(page + head_at));
  }
  return Unit{};
}

}  // namespace

std::size_t PageLedger::memory() const {
  return digests.capacity() * sizeof(std::uint64_t) + leaves.capacity() * sizeof(Leaf) +
         leaf_at.capacity() * sizeof(std::int32_t) + owner.size() * 32 +
         wal.pages.size() * 32;
}

namespace {

AppError bad_page(std::uint32_t page, const char* what = "") {
  return malformed("第 " + std::to_string(page) + " 页" + what);
}

bool is_table_page(const PageLedger& ledger, std::uint32_t page) {
  return ledger.leaf_at[page - 1] >= 0 || ledger.owner.contains(page);
}

// Keeps the digest of page `p` only when it is one of the table's: the
// others are pages of the indexes, free pages and the like, which no row
// lives on.
void forget_unless_table_page(PageLedger& ledger, std::uint32_t p) {
  if (p >= 1 && p <= ledger.digests.size() && !is_table_page(ledger, p)) ledger.digests[p - 1] = 0;
}

// Begins a read transaction in `tx` whose first read takes its lock.
Status<AppError> begin_piece(const Connection& store, std::optional<Transaction>& tx) {
  tx.reset();
  tx.emplace(store);
  MORVANE_TRY(tx->begun());
  MORVANE_TRY(query_int(store, "SELECT COUNT(*) FROM (SELECT 1 FROM sqlite_schema LIMIT 1)"));
  return Unit{};
}

// Reads single pages in read transactions of at most `piece_pages` reads each.
class PiecewiseReader {
 public:
  PiecewiseReader(const Connection& store, const PageReader& pages, std::uint32_t piece_pages)
      : store_(store), pages_(pages), piece_pages_(piece_pages) {}

  Status<AppError> read(std::uint32_t page, unsigned char* out) {
    if (!tx_ || reads_ >= piece_pages_) {
      MORVANE_TRY(begin_piece(store_, tx_));
      reads_ = 0;
    }
    ++reads_;
    return pages_.read(page, 1, out);
  }

 private:
  const Connection& store_;
  const PageReader& pages_;
  std::uint32_t piece_pages_;
  std::optional<Transaction> tx_;
  std::uint32_t reads_ = 0;
};

// Follows the overflow chain from `head` of the cells of `leaf`, reading
// each page through `read_page` (which gives its first four bytes, the next
// page, after taking its digest) into ledger.owner. False when a page of it
// is out of the file, a leaf, or on another chain already.
template <class ReadPage>
Result<bool, AppError> follow_chain(PageLedger& ledger, std::uint32_t head, std::uint32_t leaf, ReadPage&& read_page) {
  const auto page_count = static_cast<std::uint32_t>(ledger.leaf_at.size());
  std::uint32_t page = head;
  for (std::uint32_t steps = 0; page != 0; ++steps) {
    if (page > page_count || steps > page_count || ledger.leaf_at[page - 1] >= 0 ||
        !ledger.owner.emplace(page, leaf).second) {
      return false;
    }
    MORVANE_ASSIGN_OR_RETURN(page, read_page(page));
  }
  return true;
}

// Builds `ledger` on from `earlier` (of the same WAL, before the frames
// `changed` were committed): the digests of the pages those frames hold, and
// the overflow chains of the leaves that changed, are new, or continue on a
// page that changed. False when the two do not fit together; the whole file
// is read then.
Result<bool, AppError> carry_on(const PageReader& pages, std::uint32_t page_count, std::uint32_t usable,
                                const PageLedger& earlier, std::vector<std::uint32_t> changed, PageLedger& ledger) {
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  std::vector<bool> is_changed(page_count + 1, false);
  for (std::uint32_t p : changed) {
    if (p <= page_count) is_changed[p] = true;
  }
  // A page past the earlier end is written through the WAL, or the file is not what it was.
  for (std::uint32_t p = static_cast<std::uint32_t>(earlier.digests.size()) + 1; p <= page_count; ++p) {
    if (!is_changed[p]) return false;
  }
  ledger.digests = earlier.digests;
  ledger.digests.resize(page_count, 0);
  std::vector<unsigned char> buf(ledger.page_size);
  for (std::uint32_t p : changed) {
    if (p > page_count) continue;
    MORVANE_TRY(pages.read(p, 1, buf.data()));
    ledger.digests[p - 1] = page_digest(buf.data(), ledger.page_size);
  }
  // The leaves whose chains may differ: changed, no leaf before, or with a
  // page of a chain that changed (its next page may be another now).
  std::vector<bool> reparsed(page_count + 1, false);
  for (const PageLedger::Leaf& leaf : ledger.leaves) {
    reparsed[leaf.page] = is_changed[leaf.page] || leaf.page > earlier.leaf_at.size() || earlier.leaf_at[leaf.page - 1] < 0;
  }
  auto still_leaf = [&](std::uint32_t leaf) { return leaf <= page_count && ledger.leaf_at[leaf - 1] >= 0; };
  for (const auto& [page, leaf] : earlier.owner) {
    if (still_leaf(leaf) && (page > page_count || is_changed[page] || ledger.leaf_at[page - 1] >= 0)) {
      reparsed[leaf] = true;
    }
  }
  for (const auto& [page, leaf] : earlier.owner) {
    if (still_leaf(leaf) && !reparsed[leaf]) ledger.owner.emplace(page, leaf);
  }
  auto next_page = [&](std::uint32_t page) -> Result<std::uint32_t, AppError> {
    MORVANE_TRY(pages.read(page, 1, buf.data()));
    ledger.digests[page - 1] = page_digest(buf.data(), ledger.page_size);
    return be32(buf.data());
  };
  std::vector<std::uint32_t> heads;
  for (const PageLedger::Leaf& leaf : ledger.leaves) {
    if (!reparsed[leaf.page]) continue;
    MORVANE_TRY(pages.read(leaf.page, 1, buf.data()));
    if (buf[leaf.page == 1 ? 100 : 0] != 0x0D) return err(bad_page(leaf.page, "的类型"));
    ledger.digests[leaf.page - 1] = page_digest(buf.data(), ledger.page_size);
    MORVANE_TRY(overflow_heads(buf.data(), leaf.page, usable, heads));
    for (std::uint32_t head : heads) {
      MORVANE_ASSIGN_OR_RETURN(bool fits, follow_chain(ledger, head, leaf.page, next_page));
      if (!fits) return false;
    }
  }
  // Pages that were the table's and are no longer, and those the frames wrote for others.
  for (std::uint32_t p : changed) forget_unless_table_page(ledger, p);
  for (const PageLedger::Leaf& leaf : earlier.leaves) forget_unless_table_page(ledger, leaf.page);
  for (const auto& entry : earlier.owner) forget_unless_table_page(ledger, entry.first);
  return true;
}

// The pass over the table's pages in file order, in pieces of `piece_pages`
// pages, each in a read transaction of its own, shared out between
// connections (see run_pass). Without an earlier ledger every
// page is read: the leaves, and for the overflow chains the first four bytes
// of every page (`next`). With one, only the leaves and the pages that were
// on overflow chains then; the chains of the leaves that changed are
// followed afterwards.
struct TablePass {
  std::uint32_t page_count = 0;
  std::uint32_t usable = 0;
  std::uint32_t piece_pages = 0;
  const PageLedger* earlier = nullptr;
  PageLedger* ledger = nullptr;
  std::vector<bool> wanted;               // of page n at n
  std::vector<std::uint32_t> next;        // of page n at n - 1, without an earlier ledger
  std::vector<unsigned char> parsed;      // of page n at n: a leaf whose chains were read in the pass
  std::vector<std::pair<std::uint32_t, std::uint32_t>> heads;  // (first overflow page, leaf)

  struct Block {
    std::uint32_t first = 0, count = 0;
  };
  std::vector<Block> blocks;
  std::vector<std::size_t> pieces;  // the first block of each piece

  void plan(std::uint32_t read_pages) {
    // Short gaps between wanted pages are read over: one read of a few
    // pages more costs less than two reads.
    constexpr std::uint32_t kGap = 16;
    std::uint32_t in_piece = piece_pages;
    for (std::uint32_t p = 1; p <= page_count; ++p) {
      if (!wanted[p]) continue;
      if (!blocks.empty()) {
        Block& b = blocks.back();
        if (p - (b.first + b.count) <= kGap && p - b.first < read_pages && in_piece + (p - b.first) < piece_pages) {
          b.count = p + 1 - b.first;
          continue;
        }
        in_piece += b.count;
      }
      if (in_piece >= piece_pages) {
        pieces.push_back(blocks.size());
        in_piece = 0;
      }
      blocks.push_back({p, 1});
    }
    pieces.push_back(blocks.size());
  }

  // Whether the chains of leaf `page` are read in the pass: always without
  // an earlier ledger, else when the leaf is new or changed.
  bool parse_now(std::uint32_t page) const {
    if (earlier == nullptr) return true;
    return page > earlier->leaf_at.size() || earlier->leaf_at[page - 1] < 0 ||
           earlier->digests[page - 1] != ledger->digests[page - 1];
  }

  // Reads pieces taken in turn from `taken` through `store` until none is
  // left or `stopped` says so (asked between pieces). Threads run it at once:
  // each writes only the elements of the pages of its own pieces.
  Status<AppError> run(const Connection& store, std::atomic<std::size_t>& taken,
                       const std::function<bool()>& stopped, std::vector<std::pair<std::uint32_t, std::uint32_t>>& found,
                       std::uint32_t read_pages) {
    const std::uint32_t page_size = ledger->page_size;
    const PageReader pages(store, page_size, ledger->wal);
    std::vector<unsigned char> buf(std::size_t{read_pages} * page_size);
    std::vector<std::uint32_t> cell_heads;
    for (;;) {
      if (stopped()) return Unit{};
      const std::size_t piece = taken.fetch_add(1);
      if (piece + 1 >= pieces.size()) return Unit{};
      std::optional<Transaction> tx;
      MORVANE_TRY(begin_piece(store, tx));
      for (std::size_t b = pieces[piece]; b < pieces[piece + 1]; ++b) {
        const Block block = blocks[b];
        MORVANE_TRY(pages.read(block.first, block.count, buf.data()));
        for (std::uint32_t i = 0; i < block.count; ++i) {
          const std::uint32_t number = block.first + i;
          if (!wanted[number]) continue;
          const unsigned char* page = buf.data() + std::size_t{i} * page_size;
          ledger->digests[number - 1] = page_digest(page, page_size);
          if (earlier == nullptr) next[number - 1] = be32(page);
          if (ledger->leaf_at[number - 1] < 0) continue;
          if (page[number == 1 ? 100 : 0] != 0x0D) return err(bad_page(number, "的类型"));
          if (!parse_now(number)) continue;
          parsed[number] = 1;
          MORVANE_TRY(overflow_heads(page, number, usable, cell_heads));
          for (std::uint32_t h : cell_heads) found.emplace_back(h, number);
        }
      }
    }
  }
};

// Runs `pass` through `store` and `helpers` at once, a thread for each
// helper; this thread asks `keep_going` between its pieces, and all stop
// with it or at the first failure.
Status<AppError> run_pass(TablePass& pass, const Connection& store, std::span<const Connection> helpers,
                          const std::function<bool()>& keep_going) {
  const std::uint32_t read_pages = std::max<std::uint32_t>(1, kReadBytes / pass.ledger->page_size);
  pass.plan(read_pages);
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> stop{false};
  struct Share {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> heads;
    Status<AppError> status = Unit{};
  };
  std::vector<Share> shares(helpers.size() + 1);
  const std::function<bool()> helper_stopped = [&stop] { return stop.load(); };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers.size(); ++i) {
    try {
      threads.emplace_back([&, i] {
        Share& share = shares[i + 1];
        share.status = pass.run(helpers[i], taken, helper_stopped, share.heads, read_pages);
        if (!share.status) stop = true;
      });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the others read its share
    }
  }
  bool halted = false;
  const std::function<bool()> stopped = [&] {
    if (stop.load()) return true;
    if (keep_going()) return false;
    halted = true;
    stop = true;
    return true;
  };
  Share& own = shares[0];
  own.status = pass.run(store, taken, stopped, own.heads, read_pages);
  if (!own.status) stop = true;
  for (std::thread& t : threads) t.join();
  if (halted) return err(AppError::message("stopped"));
  for (Share& share : shares) {
    if (!share.status) return share.status;
    pass.heads.insert(pass.heads.end(), share.heads.begin(), share.heads.end());
  }
  return Unit{};
}

// Reads the table's pages (see TablePass) into `ledger`, whose leaves are
// known. False when the chains found do not fit with those carried from
// `earlier`; the whole file is read then.
Result<bool, AppError> read_table_pages(const Connection& store, const PageReading& reading,
                                        const std::function<bool()>& keep_going, std::uint32_t page_count,
                                        std::uint32_t usable, const PageLedger* earlier, PageLedger& ledger) {
  TablePass pass;
  pass.page_count = page_count;
  pass.usable = usable;
  pass.piece_pages = std::max<std::uint32_t>(reading.piece_pages, 1);
  pass.earlier = earlier;
  pass.ledger = &ledger;
  pass.wanted.assign(page_count + 1, earlier == nullptr);
  pass.wanted[0] = false;
  if (earlier != nullptr) {
    for (const PageLedger::Leaf& leaf : ledger.leaves) pass.wanted[leaf.page] = true;
    for (const auto& entry : earlier->owner) {
      if (entry.first <= page_count) pass.wanted[entry.first] = true;
    }
  } else {
    pass.next.assign(page_count, 0);
  }
  pass.parsed.assign(page_count + 1, 0);
  ledger.digests.assign(page_count, 0);
  MORVANE_TRY(run_pass(pass, store, reading.helpers, keep_going));

  if (earlier == nullptr) {
    auto next_page = [&pass](std::uint32_t page) -> Result<std::uint32_t, AppError> { return pass.next[page - 1]; };
    for (const auto& [head, leaf] : pass.heads) {
      MORVANE_ASSIGN_OR_RETURN(bool fits, follow_chain(ledger, head, leaf, next_page));
      if (!fits) return err(bad_page(head, "的溢出链"));
    }
    for (std::uint32_t p = 1; p <= page_count; ++p) forget_unless_table_page(ledger, p);
    return true;
  }

  // The chains of a leaf unchanged itself are those it had when the pages
  // they ran over are unchanged too; those of every other leaf are read.
  std::vector<unsigned char>& reparsed = pass.parsed;
  std::vector<std::uint32_t> more;  // leaves unchanged, on whose chains a page changed
  auto still_leaf = [&](std::uint32_t leaf) { return leaf <= page_count && ledger.leaf_at[leaf - 1] >= 0; };
  for (const auto& [page, leaf] : earlier->owner) {
    if (!still_leaf(leaf) || reparsed[leaf]) continue;
    if (page > page_count || ledger.leaf_at[page - 1] >= 0 || ledger.digests[page - 1] != earlier->digests[page - 1]) {
      reparsed[leaf] = 1;
      more.push_back(leaf);
    }
  }
  for (const auto& [page, leaf] : earlier->owner) {
    if (still_leaf(leaf) && !reparsed[leaf]) ledger.owner.emplace(page, leaf);
  }
  const PageReader pages(store, ledger.page_size, ledger.wal);
  PiecewiseReader reader(store, pages, pass.piece_pages);
  std::vector<unsigned char> buf(ledger.page_size);
  std::vector<std::uint32_t> cell_heads;
  for (std::uint32_t leaf : more) {
    if (!keep_going()) return err(AppError::message("stopped"));
    MORVANE_TRY(reader.read(leaf, buf.data()));
    MORVANE_TRY(overflow_heads(buf.data(), leaf, usable, cell_heads));
    for (std::uint32_t h : cell_heads) pass.heads.emplace_back(h, leaf);
  }
  auto next_page = [&](std::uint32_t page) -> Result<std::uint32_t, AppError> {
    MORVANE_TRY(reader.read(page, buf.data()));
    ledger.digests[page - 1] = page_digest(buf.data(), ledger.page_size);
    return be32(buf.data());
  };
  for (const auto& [head, leaf] : pass.heads) {
    MORVANE_ASSIGN_OR_RETURN(bool fits, follow_chain(ledger, head, leaf, next_page));
    if (!fits) return false;
  }
  for (const auto& entry : earlier->owner) forget_unless_table_page(ledger, entry.first);
  return true;
}

}  // namespace

Result<PageLedger, AppError> read_page_ledger(const Connection& store, const std::function<bool()>& keep_going,
                                              const PageLedger* earlier, const PageReading& reading) {
  PageLedger ledger;
  std::uint32_t page_count = 0, usable = 0;
  bool same_file = false;
  // In WAL mode the frames of a commit lie in the WAL a moment before the
  // engine lets readers see them: the pages as read here may then be of a
  // later moment than the transaction's. Their own count of pages holds for
  // them; a schema they do not share with the transaction (its root page may
  // be another) is looked at again shortly.
  for (int look = 0;; ++look) {
    ledger = PageLedger{};
    Transaction tx(store);
    MORVANE_TRY(tx.begun());
    MORVANE_ASSIGN_OR_RETURN(
        auto root, query_int(store, "SELECT rootpage FROM sqlite_schema WHERE type = 'table' AND name = 'message_all'"));
    MORVANE_ASSIGN_OR_RETURN(auto size, query_int(store, "PRAGMA page_size"));
    MORVANE_ASSIGN_OR_RETURN(auto count, query_int(store, "PRAGMA page_count"));
    MORVANE_ASSIGN_OR_RETURN(auto schema, query_int(store, "PRAGMA schema_version"));
    if (root < 1 || size < 512 || size > 65536) return err(malformed("根页"));
    ledger.root = static_cast<std::uint32_t>(root);
    ledger.page_size = static_cast<std::uint32_t>(size);
    same_file = earlier != nullptr && earlier->page_size == ledger.page_size && earlier->root == ledger.root &&
                !earlier->digests.empty();
    if (same_file) ledger.wal = earlier->wal;
    std::vector<std::uint32_t> changed;
    MORVANE_ASSIGN_OR_RETURN(bool goes_on, read_wal(store, ledger.page_size, ledger.wal, changed));
    if (ledger.wal.present && ledger.wal.db_pages != 0) count = ledger.wal.db_pages;
    if (count < 1 || count > (std::int64_t{1} << 31) || root > count) return err(malformed("根页"));
    page_count = static_cast<std::uint32_t>(count);
    const PageReader pages(store, ledger.page_size, ledger.wal);
    std::vector<unsigned char> first(ledger.page_size);
    MORVANE_TRY(pages.read(1, 1, first.data()));
    if (be32(&first[40]) != static_cast<std::uint32_t>(schema)) {
      if (look >= 3) return err(AppError::message("message_all.db 在读取页面时改变了", ErrorKind::Busy));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    usable = ledger.page_size - first[20];
    if (usable < 480) return err(malformed("第 1 页"));
    ledger.leaf_at.assign(page_count, -1);
    MORVANE_TRY(walk(pages, page_count, usable, ledger));
    if (same_file && goes_on) {
      MORVANE_ASSIGN_OR_RETURN(bool carried, carry_on(pages, page_count, usable, *earlier, std::move(changed), ledger));
      if (carried) return ledger;
      ledger.digests.clear();
      ledger.owner.clear();
    }
    break;
  }
  // Read on from the earlier ledger when it is of this file; from scratch
  // when it is not, or the chains do not fit with it.
  if (same_file) {
    MORVANE_ASSIGN_OR_RETURN(bool fits, read_table_pages(store, reading, keep_going, page_count, usable, earlier, ledger));
    if (fits) return ledger;
    ledger.owner.clear();
  }
  MORVANE_TRY(read_table_pages(store, reading, keep_going, page_count, usable, nullptr, ledger));
  return ledger;
}

std::vector<RowidRange> changed_rowids(const PageLedger& before, const PageLedger& after) {
  if (before.page_size != after.page_size || before.root != after.root) return {{kNoBound, kTop}};
  std::vector<RowidRange> out;
  // The rowids a leaf (by its index) may hold.
  auto flag = [&out](const PageLedger& l, std::size_t i) {
    out.push_back({i == 0 ? kNoBound : l.leaves[i - 1].last, l.leaves[i].last});
  };
  auto index_of = [](const PageLedger& l, std::uint32_t page) -> std::int32_t {
    return page == 0 || page > l.leaf_at.size() ? -1 : l.leaf_at[page - 1];
  };
  auto same_page = [&](std::uint32_t page) {
    return page <= before.digests.size() && page <= after.digests.size() &&
           before.digests[page - 1] == after.digests[page - 1];
  };
  // A leaf changed, new, or gone: the rowids it may hold at either moment.
  for (std::size_t i = 0; i < after.leaves.size(); ++i) {
    const std::uint32_t page = after.leaves[i].page;
    const std::int32_t old = index_of(before, page);
    if (old >= 0 && same_page(page)) continue;
    flag(after, i);
    if (old >= 0) flag(before, static_cast<std::size_t>(old));
  }
  for (std::size_t i = 0; i < before.leaves.size(); ++i) {
    if (index_of(after, before.leaves[i].page) < 0) flag(before, i);
  }
  // An overflow page changed: the leaf whose rows continue on it, at either
  // moment. (A leaf unchanged itself starts the same chains; the first page
  // of a chain that changed was on that chain before.)
  for (const PageLedger* l : {&before, &after}) {
    for (const auto& [page, leaf] : l->owner) {
      if (same_page(page)) continue;
      for (const PageLedger* m : {&before, &after}) {
        if (const std::int32_t i = index_of(*m, leaf); i >= 0) flag(*m, static_cast<std::size_t>(i));
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const RowidRange& a, const RowidRange& b) { return a.after < b.after; });
  return unite_ranges({}, out);
}

std::vector<RowidRange> unite_ranges(const std::vector<RowidRange>& ranges, const std::vector<RowidRange>& more) {
  std::vector<RowidRange> all;
  all.reserve(ranges.size() + more.size());
  std::merge(ranges.begin(), ranges.end(), more.begin(), more.end(), std::back_inserter(all),
             [](const RowidRange& a, const RowidRange& b) { return a.after < b.after; });
  std::vector<RowidRange> out;
  for (const RowidRange& r : all) {
    if (r.last <= r.after) continue;
    if (!out.empty() && r.after <= out.back().last) {
      out.back().last = std::max(out.back().last, r.last);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<RowidRange> clip_ranges(const std::vector<RowidRange>& ranges, std::int64_t after, std::int64_t last) {
  std::vector<RowidRange> out;
  for (const RowidRange& r : ranges) {
    const RowidRange c{std::max(r.after, after), std::min(r.last, last)};
    if (c.last > c.after) out.push_back(c);
  }
  return out;
}

std::vector<RowidRange> cut_range(const std::vector<RowidRange>& ranges, std::int64_t after, std::int64_t last) {
  std::vector<RowidRange> out;
  for (const RowidRange& r : ranges) {
    if (r.last <= after || r.after >= last) {
      out.push_back(r);
      continue;
    }
    if (r.after < after) out.push_back({r.after, after});
    if (r.last > last) out.push_back({last, r.last});
  }
  return out;
}

std::int64_t ranges_width(const std::vector<RowidRange>& ranges) {
  std::int64_t width = 0;
  for (const RowidRange& r : ranges) width += r.last - r.after;
  return width;
}

bool in_ranges(const std::vector<RowidRange>& ranges, std::int64_t rowid) {
  auto it = std::lower_bound(ranges.begin(), ranges.end(), rowid,
                             [](const RowidRange& r, std::int64_t v) { return r.last < v; });
  return it != ranges.end() && rowid > it->after && rowid <= it->last;
}

}  // namespace morvane
