#include "index/store_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/sqlite_columns.h"
#include "core/sqlite_connection.h"
#include "support/temp_dir.h"
#include "support/wal_shared_memory.h"

namespace morvane {
namespace {

using testsupport::put_wal_index_head;
using testsupport::TempDir;
using testsupport::wal_index_head;

// Every row of message_all by rowid, each as the text of all its values.
std::map<std::int64_t, std::string> rows_of(const Connection& conn) {
  std::map<std::int64_t, std::string> out;
  auto st = prepare(conn, "SELECT rowid, quote(talker) || quote(create_time) || quote(message_content) FROM message_all");
  EXPECT_TRUE(st.ok());
  while (st && st->step() == Step::Row) out[column::int64(*st, 0)] = column::text_or_empty(*st, 1);
  return out;
}

std::string filler(std::mt19937& rng, std::size_t n) {
  std::string out;
  while (out.size() < n) out += "消息" + std::to_string(rng() % 1000) + " ";
  return out;
}

class StorePagesTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto opened = open(dir_.path() / "message_all.db", OpenMode::ReadWriteCreate);
    ASSERT_TRUE(opened.ok());
    writer_ = std::move(opened).value();
    ASSERT_TRUE(exec(writer_, std::string("PRAGMA journal_mode = ") + GetParam()).ok());
    ASSERT_TRUE(exec(writer_, "CREATE TABLE message_all (talker TEXT, create_time INTEGER, message_content TEXT); "
                              "CREATE INDEX talker_time ON message_all (talker, create_time)")
                    .ok());
    insert(2000);
    auto reader = open(dir_.path() / "message_all.db", OpenMode::MessageStore);
    ASSERT_TRUE(reader.ok());
    reader_ = std::move(reader).value();
    for (int i = 0; i < 3; ++i) {
      auto helper = open(dir_.path() / "message_all.db", OpenMode::MessageStore);
      ASSERT_TRUE(helper.ok());
      helpers_.push_back(std::move(helper).value());
    }
  }

  // Appends `count` rows; one in eight has a text long enough for overflow pages.
  void insert(int count) {
    ASSERT_TRUE(exec(writer_, "BEGIN").ok());
    auto st = prepare(writer_, "INSERT INTO message_all VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(st.ok());
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(st->bind_text(1, "wxid_" + std::to_string(rng_() % 7)).ok());
      ASSERT_TRUE(st->bind_int64(2, 1000 + rng_() % 5000).ok());
      ASSERT_TRUE(st->bind_text(3, filler(rng_, rng_() % 8 == 0 ? 3000 + rng_() % 20000 : 10 + rng_() % 200)).ok());
      ASSERT_TRUE(st->run().ok());
    }
    ASSERT_TRUE(exec(writer_, "COMMIT").ok());
  }

  PageLedger ledger(const PageLedger* earlier = nullptr, bool threads = false) {
    // Pieces of a few pages, so that the store spans many.
    PageReading reading{{}, 64};
    if (threads) reading.helpers = helpers_;
    auto l = read_page_ledger(reader_, [] { return true; }, earlier, reading);
    EXPECT_TRUE(l.ok()) << (l ? "" : l.error().text());
    return l ? std::move(l).value() : PageLedger{};
  }

  // A row picked by the test's own generator (so a failing round can be run
  // again) among those that meet `where`.
  std::int64_t any_rowid(const std::string& where = "1") {
    auto count = prepare(writer_, "SELECT count(*) FROM message_all WHERE " + where);
    const std::int64_t n = count && count->step() == Step::Row ? column::int64(*count, 0) : 0;
    if (n == 0) return 1;
    auto st = prepare(writer_, "SELECT rowid FROM message_all WHERE " + where + " ORDER BY rowid LIMIT 1 OFFSET " +
                                   std::to_string(rng_() % static_cast<std::uint64_t>(n)));
    return st && st->step() == Step::Row ? column::int64(*st, 0) : 1;
  }

  TempDir dir_;
  Connection writer_;
  Connection reader_;
  std::vector<Connection> helpers_;
  std::mt19937 rng_{11};
};

// Random changes, as the desktop application makes them and worse: every row
// that differs between two ledgers' moments lies in the ranges they name, and
// a change of a few rows names few rowids.
TEST_P(StorePagesTest, EveryChangedRowLiesInTheChangedRanges) {
  PageLedger before = ledger();
  ASSERT_FALSE(before.leaves.empty());
  auto rows = rows_of(reader_);
  enum Change { Append, Rewrite, SameLength, LongRewrite, Delete, Reinsert, Rekey, Many, Vacuum, kChanges };
  for (int round = 0; round < 60; ++round) {
    const auto change = static_cast<Change>(round % kChanges);
    const std::string id = std::to_string(any_rowid());
    bool small = true;
    switch (change) {
      case Append: insert(1 + static_cast<int>(rng_() % 5)); break;
      // Each change below changes at least one row, whatever the row held.
      case Rewrite:  // a recall
        ASSERT_TRUE(exec(writer_, "UPDATE message_all SET message_content = '撤回了一条消息' WHERE rowid = " +
                                      std::to_string(any_rowid("message_content <> '撤回了一条消息'")))
                        .ok());
        break;
      case SameLength:  // one character changed, the length kept
        ASSERT_TRUE(exec(writer_, "UPDATE message_all SET message_content = "
                                  "iif(substr(message_content, 1, 1) = '滑', '溜', '滑') || substr(message_content, 2) "
                                  "WHERE rowid = " + id).ok());
        break;
      case LongRewrite: {  // a long text changed on one of its overflow pages only
        const std::string at = std::to_string(2401 + round);
        ASSERT_TRUE(exec(writer_, "UPDATE message_all SET message_content = substr(message_content, 1, " + at +
                                      " - 1) || iif(substr(message_content, " + at + ", 1) = 'Y', 'Z', 'Y') || "
                                      "substr(message_content, " + at + " + 1) WHERE rowid = " +
                                      std::to_string(any_rowid("length(CAST(message_content AS BLOB)) > 6000")))
                        .ok());
        break;
      }
      case Delete: ASSERT_TRUE(exec(writer_, "DELETE FROM message_all WHERE rowid = " + id).ok()); break;
      case Reinsert:  // a rowid taken again by another row
        ASSERT_TRUE(exec(writer_, "DELETE FROM message_all WHERE rowid = " + id +
                                      "; INSERT INTO message_all (rowid, talker, create_time, message_content) "
                                      "VALUES (" + id + ", 'wxid_new', 1, 'new " + std::to_string(round) + "')")
                        .ok());
        break;
      case Rekey: ASSERT_TRUE(exec(writer_, "UPDATE message_all SET create_time = create_time + 1 WHERE rowid = " + id).ok()); break;
      case Many:
        small = false;
        ASSERT_TRUE(exec(writer_, "UPDATE message_all SET message_content = message_content || '!' WHERE rowid % 13 = 0")
                        .ok());
        break;
      case Vacuum:
        small = false;
        ASSERT_TRUE(exec(writer_, "DELETE FROM message_all WHERE rowid % 17 = " + std::to_string(round % 17) + "; VACUUM")
                        .ok());
        break;
      case kChanges: break;
    }
    // Read on from the last ledger (only the table's pages; in WAL mode, the
    // frames since), it is the ledger read from scratch, with more threads
    // or without them.
    PageLedger after = ledger(&before, round % 2 == 0);
    const PageLedger whole = ledger(nullptr, round % 2 == 1);
    EXPECT_EQ(after.digests, whole.digests) << "round " << round;
    EXPECT_EQ(after.owner, whole.owner) << "round " << round;
    EXPECT_EQ(after.leaf_at, whole.leaf_at) << "round " << round;
    const auto now = rows_of(reader_);
    const std::vector<RowidRange> changed = changed_rowids(before, after);
    int differing = 0;
    for (const auto& [rowid, text] : rows) {
      auto it = now.find(rowid);
      if (it != now.end() && it->second == text) continue;
      ++differing;
      EXPECT_TRUE(in_ranges(changed, rowid)) << "round " << round << ": row " << rowid << " changed unnoticed";
    }
    for (const auto& [rowid, text] : now) {
      if (rows.count(rowid) == 0) {
        ++differing;
        EXPECT_TRUE(in_ranges(changed, rowid)) << "round " << round << ": row " << rowid << " added unnoticed";
      }
    }
    EXPECT_GT(differing, 0) << "round " << round;
    // The rightmost leaf reaches to the top of the rowids: count from the last row.
    const std::vector<RowidRange> within = clip_ranges(changed, 0, now.rbegin()->first);
    if (small) {
      EXPECT_LT(ranges_width(within), 400) << "round " << round << ": a few rows changed, many named";
    }
    before = std::move(after);
    rows = now;
  }
}

INSTANTIATE_TEST_SUITE_P(JournalModes, StorePagesTest, ::testing::Values("DELETE", "WAL"));

// The store's file edited in place, as another writer would commit in
// rollback-journal mode: pages of 4096 bytes read and written whole, the
// header's change counter raised with each commit.
class RawStore {
 public:
  explicit RawStore(const std::filesystem::path& file) : file_(file) {}

  std::string page(std::uint32_t n) {
    std::ifstream in(file_, std::ios::binary);
    std::string out(kPage, '\0');
    in.seekg(std::streamoff{n - 1} * kPage);
    in.read(out.data(), kPage);
    return out;
  }
  void write(std::uint32_t n, const std::string& bytes) {
    std::fstream io(file_, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(std::streamoff{n - 1} * kPage);
    io.write(bytes.data(), kPage);
  }
  void commit() {
    std::string head = page(1);
    const std::uint32_t counter = word(head, 24) + 1;
    put(head, 24, counter);
    put(head, 92, counter);  // the page count in the header stays valid
    write(1, head);
  }
  static std::uint32_t word(const std::string& p, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(p[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(p[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(p[at + 2])} << 8) | static_cast<unsigned char>(p[at + 3]);
  }
  static void put(std::string& p, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<char>(v >> (24 - 8 * i));
  }
  static constexpr std::size_t kPage = 4096;

 private:
  std::filesystem::path file_;
};

// A long text's chain that moves to another page while its leaf stays byte
// for byte what it was: the ledger read on follows the chain anew, so that
// a later change on the new page is seen.
TEST(StorePages, AChainThatMovesUnderAnUnchangedLeafIsFollowed) {
  TempDir dir;
  const auto file = dir.path() / "message_all.db";
  Connection writer = std::move(open(file, OpenMode::ReadWriteCreate)).value();
  ASSERT_TRUE(exec(writer, "PRAGMA page_size = 4096; PRAGMA journal_mode = DELETE; "
                           "CREATE TABLE message_all (talker TEXT, create_time INTEGER, message_content TEXT); "
                           "INSERT INTO message_all VALUES ('a', 1, printf('%.20000c', 'x')); "
                           "INSERT INTO message_all VALUES ('b', 2, printf('%.20000c', 'y')); "
                           "DELETE FROM message_all WHERE rowid = 2")
                  .ok());
  Connection reader = std::move(open(file, OpenMode::MessageStore)).value();
  auto read = [&reader](const PageLedger* earlier) {
    auto l = read_page_ledger(reader, [] { return true; }, earlier);
    EXPECT_TRUE(l.ok()) << (l ? "" : l.error().text());
    return l ? std::move(l).value() : PageLedger{};
  };
  const PageLedger before = read(nullptr);
  ASSERT_GE(before.owner.size(), 3u);

  // The chain of row 1, in order, and a page of the freelist's first trunk.
  RawStore raw(file);
  std::set<std::uint32_t> pointed;
  for (const auto& entry : before.owner) pointed.insert(RawStore::word(raw.page(entry.first), 0));
  std::vector<std::uint32_t> chain;
  for (const auto& entry : before.owner) {
    if (!pointed.contains(entry.first)) chain.push_back(entry.first);
  }
  ASSERT_EQ(chain.size(), 1u);
  while (const std::uint32_t next = RawStore::word(raw.page(chain.back()), 0)) chain.push_back(next);
  const std::uint32_t trunk = RawStore::word(raw.page(1), 32);
  std::string trunk_page = raw.page(trunk);
  ASSERT_GE(RawStore::word(trunk_page, 4), 1u);
  const std::uint32_t free_page = RawStore::word(trunk_page, 8);

  // The chain's last page moves to the free page, which it frees.
  const std::uint32_t last = chain.back(), before_last = chain[chain.size() - 2];
  raw.write(free_page, raw.page(last));
  std::string pointing = raw.page(before_last);
  RawStore::put(pointing, 0, free_page);
  raw.write(before_last, pointing);
  RawStore::put(trunk_page, 8, last);
  raw.write(trunk, trunk_page);
  raw.commit();
  const auto rows = rows_of(reader);
  ASSERT_EQ(rows.size(), 1u);
  {
    auto check = prepare(reader, "PRAGMA integrity_check");
    ASSERT_TRUE(check && check->step() == Step::Row && column::text_or_empty(*check, 0) == "ok");
  }

  const PageLedger moved = read(&before);
  EXPECT_EQ(moved.owner, read(nullptr).owner);
  EXPECT_TRUE(in_ranges(changed_rowids(before, moved), 1));

  // Now only the page the chain moved to changes.
  std::string text = raw.page(free_page);
  text[4] = 'z';  // the first byte of the text it holds
  raw.write(free_page, text);
  raw.commit();
  ASSERT_TRUE(rows_of(reader) != rows);
  EXPECT_TRUE(in_ranges(changed_rowids(moved, read(&moved)), 1)) << "the row changed unnoticed";
}

// In WAL mode the frames of a commit are in the WAL a moment before the
// engine's shared memory lets readers see them. Here the commit stays
// unseen: the shared memory's header is put back to what it was before it.
// The ledger reads the pages as the WAL has them, of one moment, whatever
// the transaction's own count of pages.
TEST(StorePages, AWalAheadOfTheTransactionIsReadAsOneMoment) {
#ifdef _WIN32
  GTEST_SKIP() << "the shared memory is written through the file here, which mapped views on Windows need not show";
#else
  TempDir dir;
  const auto file = dir.path() / "message_all.db";
  Connection writer = std::move(open(file, OpenMode::ReadWriteCreate)).value();
  ASSERT_TRUE(exec(writer, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                           "CREATE TABLE message_all (talker TEXT, create_time INTEGER, message_content TEXT); "
                           "INSERT INTO message_all VALUES ('a', 1, 'x')")
                  .ok());
  Connection reader = std::move(open(file, OpenMode::MessageStore)).value();
  auto read = [&reader](const PageLedger* earlier) { return read_page_ledger(reader, [] { return true; }, earlier); };
  const auto before = read(nullptr);
  ASSERT_TRUE(before.ok()) << before.error().text();
  const std::string unseen = wal_index_head(file);

  // A commit that adds pages, the table's interior among them.
  ASSERT_TRUE(exec(writer, "INSERT INTO message_all SELECT 'b', 2, printf('%.300c', 'y') FROM "
                           "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                           "SELECT i FROM n)")
                  .ok());
  const std::string seen = wal_index_head(file);
  put_wal_index_head(file, unseen);
  {
    auto count = prepare(reader, "SELECT count(*) FROM message_all");
    ASSERT_TRUE(count && count->step() == Step::Row);
    ASSERT_EQ(column::int64(*count, 0), 1) << "the commit is hidden from readers";
  }
  for (const PageLedger* earlier : {static_cast<const PageLedger*>(nullptr), &*before}) {
    auto ahead = read(earlier);
    ASSERT_TRUE(ahead.ok()) << ahead.error().text();
    put_wal_index_head(file, seen);
    auto now = read(nullptr);
    put_wal_index_head(file, unseen);
    ASSERT_TRUE(now.ok()) << now.error().text();
    EXPECT_EQ(ahead->digests, now->digests);
    EXPECT_EQ(ahead->leaf_at, now->leaf_at);
  }

  // A commit that changes the schema as well: read again later.
  ASSERT_TRUE(exec(writer, "CREATE TABLE other (x)").ok());
  const std::string seen_schema = wal_index_head(file);
  put_wal_index_head(file, unseen);
  auto changed = read(&*before);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().kind, ErrorKind::Busy);
  EXPECT_EQ(changed.error().code, 0);
  put_wal_index_head(file, seen_schema);
  EXPECT_TRUE(read(&*before).ok());
#endif
}

TEST(RowidRanges, UniteClipAndCut) {
  const std::vector<RowidRange> a = {{0, 10}, {20, 30}};
  EXPECT_EQ(unite_ranges(a, {{5, 12}, {30, 31}, {40, 40}}), (std::vector<RowidRange>{{0, 12}, {20, 31}}));
  EXPECT_EQ(clip_ranges(a, 5, 25), (std::vector<RowidRange>{{5, 10}, {20, 25}}));
  EXPECT_EQ(cut_range(a, 5, 25), (std::vector<RowidRange>{{0, 5}, {25, 30}}));
  EXPECT_TRUE(in_ranges(a, 10));
  EXPECT_FALSE(in_ranges(a, 0));
  EXPECT_FALSE(in_ranges(a, 20));
  EXPECT_TRUE(in_ranges(a, 21));
  EXPECT_FALSE(in_ranges(a, 31));
}

}  // namespace
}  // namespace morvane
