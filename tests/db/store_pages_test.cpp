#include "db/store_pages.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/sqlite_columns.h"
#include "core/sqlite_connection.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using testsupport::TempDir;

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

  PageLedger ledger(const PageLedger* earlier = nullptr) {
    auto l = read_page_ledger(reader_, [] { return true; }, earlier);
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
    // Read on from the last ledger (in WAL mode, the frames since), it is
    // the ledger read from scratch.
    PageLedger after = ledger(&before);
    const PageLedger whole = ledger();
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
