/*
 * Answers one page of a search, with its exact total, from the sort keys kept in the index instead
 * of reading each matching row from the store. Rows found through the index are mapped to the key
 * blocks of their chunks, and those blocks are read newest first into a bounded heap of best rows,
 * into which the rows of tail_matches also go. An empty result with `damaged` set means the index
 * did not hold together; an empty result without it means this way cannot answer or would read too
 * much.
 */
#include "index/index_page.h"

#include <algorithm>
#include <climits>
#include <thread>

#include "index/store_rows.h"

namespace morvane {
namespace {

// Which rows are among `found` (runs of ascending rowids, each run's below
// the next's): a bitmap over their span, or where the rowids lie too far
// apart for one, a search in the runs.
class Members {
 public:
  // Keeps a reference to `found`, which has to outlive this object. The ends of the span come from
  // the first and last non-empty runs, so the runs must ascend.
  explicit Members(const std::vector<RowSet>& found) : found_(found) {
    for (const RowSet& run : found) {
      if (run.empty()) continue;
      if (!any_) first_ = run.front();
      last_ = run.back();
      any_ = true;
    }
    if (!any_) return;
    const std::uint64_t span = to_span(last_);
    // A span of 2^27 costs a bitmap of 16 MiB; beyond that `bits_` stays empty, which has() takes
    // as the sign to search the runs.
    if (span > (std::uint64_t{1} << 27)) return;
    bits_.assign(static_cast<std::size_t>(span / 64 + 1), 0);
    for (const RowSet& run : found) {
      for (std::int64_t r : run) bits_[to_span(r) / 64] |= std::uint64_t{1} << (to_span(r) % 64);
    }
  }
  bool has(std::int64_t rowid) const {
    if (!any_ || rowid < first_ || rowid > last_) return false;
    if (bits_.empty()) {
      for (const RowSet& run : found_) {
        // As the runs ascend, the first one ending at or after `rowid` is the sole run that can
        // hold it.
        if (!run.empty() && rowid <= run.back()) return std::binary_search(run.begin(), run.end(), rowid);
      }
      return false;
    }
    return (bits_[to_span(rowid) / 64] >> (to_span(rowid) % 64)) & 1;
  }

 private:
  // Subtracts as unsigned so that distant rowids cannot overflow. With first_ 100, rowid 170 gives
  // 70: word 1, bit 6.
  std::uint64_t to_span(std::int64_t rowid) const {
    return static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(first_);
  }
  const std::vector<RowSet>& found_;
  bool any_ = false;
  std::int64_t first_ = 0;
  std::int64_t last_ = 0;
  std::vector<std::uint64_t> bits_;
};

}  // namespace

std::optional<IndexAnswer> exact_page(const std::vector<PostingsReader*>& readers, const Connection& store,
                                      const std::vector<IndexChunk>& chunks,
                                      const std::vector<RowSet>& found, std::int64_t covered,
                                      const std::vector<RowidRange>& dirty, const PageRequest& page,
                                      std::int64_t key_rows_per_read, bool& damaged) {
  PostingsReader& reader = *readers.front();
  // The key blocks of the chunks that hold a row of `found`, read through
  // as one list.
  std::vector<KeyBlock> blocks;
  std::size_t run = 0, at = 0;
  auto skip_empty = [&] {
    while (run < found.size() && at == found[run].size()) {
      ++run;
      at = 0;
    }
  };
  // Valid while `run` is below found.size(); skip_empty() must follow each step of `at` to keep it
  // so.
  auto current = [&] { return found[run][at]; };
  std::int64_t found_rows = 0;
  for (const RowSet& r : found) found_rows += std::ssize(r);
  skip_empty();
  for (const IndexChunk& c : chunks) {
    // Chunks come in ascending order, each covering (after_rowid, last_rowid]. A row at or below
    // after_rowid lies in a gap that no later chunk can fill, so the walk stops with rows left
    // over.
    if (run == found.size() || current() <= c.after_rowid) break;
    if (current() > c.last_rowid) continue;
    while (run < found.size() && current() <= c.last_rowid) {
      ++at;
      skip_empty();
    }
    if (!reader.key_blocks(c, blocks)) {
      damaged = true;
      return std::nullopt;
    }
  }
  if (run != found.size()) {  // a posting outside every chunk
    damaged = true;
    return std::nullopt;
  }
  auto in_range = [&page](std::int64_t t) {
    return (!page.start || t >= *page.start) && (!page.end || t <= *page.end);
  };
  const bool bounded = page.start || page.end;
  // The blocks to visit: those that the bounds reach.
  std::vector<const KeyBlock*> visit;
  std::int64_t bounded_rows = 0;
  for (const KeyBlock& b : blocks) {
    // Without keys the block's rows can't be ordered or counted, though this is no damage.
    if (!b.keyed) return std::nullopt;
    if ((page.start && b.max_time < *page.start) || (page.end && b.min_time > *page.end)) continue;
    visit.push_back(&b);
    bounded_rows += b.rows;
  }
  // Caps the key rows worth reading, saturating where the product would overflow: 50 found rows at
  // 200 each allow 10000.
  const std::int64_t budget =
      found_rows > INT64_MAX / std::max<std::int64_t>(key_rows_per_read, 1) ? INT64_MAX
                                                                             : found_rows * key_rows_per_read;
  // With bounds every block they reach is read for the total.
  if (bounded && bounded_rows > budget) return std::nullopt;

  // Rows before the page must be ranked too: offset 20 and count 10 keep the best 30.
  const std::size_t wanted = static_cast<std::size_t>(std::max<std::int64_t>(page.offset, 0)) +
                             static_cast<std::size_t>(std::max<std::int64_t>(page.count, 0));
  // A heap whose front is the last of the best `wanted` rows offered.
  auto offer_to = [wanted](std::vector<SortKey>& best, const SortKey& k) {
    if (best.size() < wanted) {
      best.push_back(k);
      std::push_heap(best.begin(), best.end(), comes_before);
    } else if (wanted > 0 && comes_before(k, best.front())) {
      std::pop_heap(best.begin(), best.end(), comes_before);
      best.back() = k;
      std::push_heap(best.begin(), best.end(), comes_before);
    }
  };
  std::vector<SortKey> best;
  auto offer = [&](const SortKey& k) { offer_to(best, k); };

  auto tail = page.condition ? tail_matches(store, covered, dirty, *page.condition)
                            : std::optional<std::vector<SortKey>>();
  if (!tail) return std::nullopt;
  // Without bounds each found row counts, so the total is known before any block is read; with
  // bounds they are counted as their keys are read. A row both in `tail` and in `found` would
  // count twice, so the two must be disjoint.
  std::int64_t total = std::ssize(*tail) + (bounded ? 0 : found_rows);
  for (const SortKey& k : *tail) offer(k);

  std::stable_sort(visit.begin(), visit.end(),
                   [](const KeyBlock* a, const KeyBlock* b) { return a->max_time > b->max_time; });
  const Members members(found);
  if (bounded && readers.size() > 1 && visit.size() > 1) {
    // Every block the bounds reach is read: shared out between the readers,
    // each with its own count and best rows, which are then put together.
    struct Share {
      std::int64_t total = 0;
      std::vector<SortKey> best;
      bool damaged = false;
    };
    const std::size_t n = std::min(readers.size(), visit.size());
    std::vector<Share> shares(n);
    // Share s takes blocks s, s + n, s + 2n and so on, using its own reader and writing to its own
    // slot, so the threads need no lock; `members` is only read.
    auto count_share = [&](std::size_t s) {
      std::vector<SortKey> keys;
      for (std::size_t i = s; i < visit.size(); i += n) {
        keys.clear();
        if (!readers[s]->block_keys(*visit[i], keys)) {
          shares[s].damaged = true;
          return;
        }
        for (const SortKey& k : keys) {
          if (!members.has(k.rowid) || !in_range(k.create_time)) continue;
          ++shares[s].total;
          offer_to(shares[s].best, k);
        }
      }
    };
    std::vector<std::thread> running;
    for (std::size_t s = 1; s < n; ++s) running.emplace_back(count_share, s);
    count_share(0);
    for (std::thread& t : running) t.join();
    for (Share& share : shares) {
      if (share.damaged) {
        damaged = true;
        return std::nullopt;
      }
      total += share.total;
      // Any row among the best `wanted` overall is also among the best of its own share, so
      // merging the shares' heaps loses none.
      for (const SortKey& k : share.best) offer(k);
    }
    // Leaves the loop below nothing to read, as these blocks are already counted.
    visit.clear();
  }
  std::vector<SortKey> keys;
  std::int64_t decoded = 0;
  for (const KeyBlock* b : visit) {
    if (!bounded) {
      // Every block left is as old as this one or older.
      if (best.size() >= wanted && (wanted == 0 || b->max_time < best.front().create_time)) break;
      // Tested before the read, so the budget can be passed by one block at most.
      if (decoded > budget) return std::nullopt;
    }
    keys.clear();
    if (!reader.block_keys(*b, keys)) {
      damaged = true;
      return std::nullopt;
    }
    decoded += b->rows;
    for (const SortKey& k : keys) {
      if (!members.has(k.rowid) || !in_range(k.create_time)) continue;
      if (bounded) ++total;
      offer(k);
    }
  }

  std::sort(best.begin(), best.end(), comes_before);
  IndexAnswer out;
  out.total = total;
  // An offset past the last match gives no rowids but still the right total.
  for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(page.offset, 0)); i < best.size(); ++i) {
    out.rowids.push_back(best[i].rowid);
  }
  // Rowids are returned ascending, not in page order.
  std::sort(out.rowids.begin(), out.rowids.end());
  return out;
}

}  // namespace morvane
