/*
 * Covers the two ways of reading one chat: numbered pages counted from the newest message, and a
 * reader that hands out batches from the oldest. Both take the same query of talker and optional
 * time bounds and report a total of matching messages; pages are also tested with a sender filter.
 * The tests write a small store with the history builder, open it through a context and mostly
 * compare local_ids, so order is checked along with selection. Later tests cover snapshots, reused
 * batch vectors and errors.
 */
#include "db/chat_page.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "history/history_writer.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using history::HistoryBuilder;
using testsupport::TempDir;

std::vector<std::int64_t> local_ids(const std::vector<MessageRecord>& records) {
  std::vector<std::int64_t> ids;
  for (const MessageRecord& r : records) ids.push_back(r.local_id);
  return ids;
}

// A one-to-one chat of six messages; 5 and 3 share a time, as do 4 and 6,
// and their local_ids run against the order in which they were stored.
class ChatPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HistoryBuilder b;
    struct Row {
      std::int64_t local_id, time;
    };
    // At equal times the higher local_id counts as newer, giving 6, 4, 5, 3, 2, 1 from the newest
    // end. Insertion order would give 4 before 6 and 3 before 5, so the expected lists tell the
    // two apart.
    for (Row r : {Row{1, 100}, Row{2, 200}, Row{5, 300}, Row{3, 300}, Row{6, 400}, Row{4, 400}}) {
      b.message({.talker = "wxid_f", .create_time = r.time, .content = "m" + std::to_string(r.local_id),
                 .local_id = r.local_id});
    }
    // Its time lies inside the 200 to 300 window used below, so a query that ignored the talker
    // would return one row too many.
    b.message({.talker = "wxid_other", .create_time = 250, .content = "elsewhere"});
    ASSERT_TRUE(b.write(root_.path()).ok());
  }

  // Declared before the context, which is initialised from its path and is destroyed before the
  // directory goes. The context exists before SetUp writes the store, so building it must not
  // depend on the database being there.
  TempDir root_;
  McpContext ctx_{history::decrypted_dir(root_.path())};
};

TEST_F(ChatPageTest, PagesCountFromTheNewestEnd) {
  struct Case {
    std::uint32_t page, per_page;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {1, 4, {6, 4, 5, 3}},
      {2, 4, {2, 1}},
      {1, 6, {6, 4, 5, 3, 2, 1}},  // exactly one full page
      {2, 3, {3, 2, 1}},           // exact multiple: the last page is full
      {3, 2, {2, 1}},
      {4, 2, {}},                  // past the last page
      {1000000, 500, {}},
  };
  for (const Case& c : cases) {
    auto page = read_chat_page(ctx_, {.talker = "wxid_f"}, c.page, c.per_page);
    ASSERT_TRUE(page.ok()) << page.error().text();
    EXPECT_EQ(local_ids(page->records), c.ids) << c.page << "/" << c.per_page;
    // The total counts the whole chat whatever the page, even for a page past the end, which is
    // empty but not an error.
    EXPECT_EQ(page->total, 6) << c.page << "/" << c.per_page;
  }
}

TEST_F(ChatPageTest, TimeBoundsAreInclusive) {
  struct Case {
    std::optional<std::int64_t> start, end;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {200, 300, {5, 3, 2}},
      {300, std::nullopt, {6, 4, 5, 3}},
      {std::nullopt, 100, {1}},
      {300, 200, {}},  // start after end
      {401, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    auto page = read_chat_page(ctx_, {.talker = "wxid_f", .start = c.start, .end = c.end}, 1, 10);
    ASSERT_TRUE(page.ok()) << page.error().text();
    EXPECT_EQ(local_ids(page->records), c.ids);
    // The bounds apply to the total too. With ten per page each case fits on page 1, so the total
    // equals the number of ids.
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.ids.size()));
  }
}

TEST_F(ChatPageTest, RecordsAreCompleted) {
  // Two per page puts 6, 4 and then 5, 3 on the first pages, so the third holds messages 2 and 1.
  auto page = read_chat_page(ctx_, {.talker = "wxid_f"}, 3, 2);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->records.size(), 2u);
  EXPECT_EQ(page->records[0].display_text, "m2");
  EXPECT_EQ(page->records[0].sender, "对方");
  EXPECT_FALSE(page->records[0].self);
}

TEST_F(ChatPageTest, ReaderGoesOldestFirstInBatches) {
  auto reader = ChatReader::open(ctx_, {.talker = "wxid_f"});
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  EXPECT_EQ(reader->total(), 6);
  std::vector<std::vector<std::int64_t>> batches;
  for (;;) {
    auto batch = reader->next_batch(4);
    ASSERT_TRUE(batch.ok()) << batch.error().text();
    // A short batch is no end marker: six messages at four a time come as 4, then 2, and only the
    // empty third batch ends the loop.
    if (batch->empty()) break;
    batches.push_back(local_ids(*batch));
  }
  EXPECT_EQ(batches, (std::vector<std::vector<std::int64_t>>{{1, 2, 3, 5}, {4, 6}}));
  // Asking again after the end must stay a successful empty read and not start over or fail.
  auto after = reader->next_batch(4);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
}

TEST_F(ChatPageTest, ReaderKeepsItsBounds) {
  auto reader = ChatReader::open(ctx_, {.talker = "wxid_f", .start = 200, .end = 300});
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->total(), 3);
  auto batch = reader->next_batch(1000);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(local_ids(*batch), (std::vector<std::int64_t>{2, 3, 5}));
}

// Rows written while an export reads do not show up behind its count.
TEST_F(ChatPageTest, ReaderCountAndRowsComeFromOneSnapshot) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(ctx_.message_all_path.string().c_str(), &writer), SQLITE_OK);
  // In WAL mode a writer can commit while another connection holds a read transaction open. With a
  // rollback journal the reader's lock would make the insert below fail as busy.
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);

  auto reader = ChatReader::open(ctx_, {.talker = "wxid_f"});
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  // At time 50 this row sorts ahead of the oldest message at 100, so it would head the first batch
  // if the reader saw it. The count of 6 was taken before the insert and must agree with the rows
  // read after it.
  EXPECT_EQ(sqlite3_exec(writer,
                         "INSERT INTO message_all (talker, local_id, server_id, local_type, sort_seq, create_time, "
                         "real_sender_id, status, message_content) VALUES ('wxid_f', 0, 0, 1, 0, 50, 0, 2, 'late')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto batch = reader->next_batch(1000);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(reader->total(), 6);
  EXPECT_EQ(local_ids(*batch), (std::vector<std::int64_t>{1, 2, 3, 5, 4, 6}));
  sqlite3_close(writer);
}

TEST(ChatPage, SenderFilterMatchesTheStoredPrefix) {
  TempDir root;
  HistoryBuilder b;
  b.message({.talker = "r@chatroom", .create_time = 1, .content = "a", .sender = "wxid_a_b", .local_id = 1});
  // Local_ids 2 and 8 are decoys for pattern matching: if "_" stood for any character, "wxid_a_b"
  // would also match "wxidXaXb", and "50%_\x" would match "50%a\x".
  b.message({.talker = "r@chatroom", .create_time = 2, .content = "b", .sender = "wxidXaXb", .local_id = 2});
  b.message({.talker = "r@chatroom", .create_time = 3, .content = "c", .sender = "WXID_A_B", .local_id = 3});
  b.message({.talker = "r@chatroom", .create_time = 4, .content = "d", .sender = "wxid_a_bc", .local_id = 4});
  b.message({.talker = "r@chatroom", .create_time = 5, .content = "e", .self = true, .local_id = 5});
  b.message({.talker = "r@chatroom", .create_time = 6, .content = "f", .sender = "wxid_a_b",
             .body = history::Body::Zstd, .local_id = 6});
  b.message({.talker = "r@chatroom", .create_time = 7, .content = "g", .sender = "50%_\\x", .local_id = 7});
  b.message({.talker = "r@chatroom", .create_time = 8, .content = "h", .sender = "50%a\\x", .local_id = 8});
  // The talker has the same name as the filter, which must still find nothing here because the
  // match is made on the stored body.
  b.message({.talker = "wxid_a_b", .create_time = 9, .content = "hi", .local_id = 9});
  ASSERT_TRUE(b.write(root.path()).ok());
  McpContext ctx(history::decrypted_dir(root.path()));

  struct Case {
    std::string talker, sender;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"r@chatroom", "wxid_a_b", {3, 1}},  // "_" literal, ASCII case ignored, compressed body not found
      {"r@chatroom", "wxid_a", {}},        // the whole name up to ":"
      {"r@chatroom", "50%_\\x", {7}},      // "%", "_" and "\" match only themselves
      {"r@chatroom", "%", {}},
      {"r@chatroom", " wxid_a_b", {}},     // used as given, spaces included
      {"wxid_a_b", "wxid_a_b", {}},        // one-to-one bodies carry no prefix
  };
  for (const Case& c : cases) {
    auto page = read_chat_page(ctx, {.talker = c.talker, .sender = c.sender}, 1, 50);
    ASSERT_TRUE(page.ok()) << page.error().text();
    EXPECT_EQ(local_ids(page->records), c.ids) << c.sender;
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.ids.size())) << c.sender;
  }
}

// Every field of a record, for comparing records whole.
std::string all_fields(const MessageRecord& r) {
  std::string out;
  // The braced list needs one element type, so status, recalled and self are converted explicitly.
  // A field left out of these two lists is not compared at all.
  for (std::int64_t n : {r.local_id, r.server_id, r.local_type, r.sort_seq, r.create_time, r.real_sender_id,
                         std::int64_t{r.status}, std::int64_t{r.recalled}, r.orig_type, r.recall_time, r.alt_type,
                         std::int64_t{r.self}}) {
    // The separator keeps neighbouring values apart: 1 then 23 and 12 then 3 would otherwise both
    // read "123".
    out += std::to_string(n) + "|";
  }
  for (const std::string* t : {&r.content, &r.media_file, &r.source_table, &r.recall_text, &r.alt_content,
                               &r.sender_wxid, &r.sender, &r.display_text}) {
    out += *t + "|";
  }
  return out;
}

// A batch read into a vector that still holds the previous batch comes out
// exactly as one read into a fresh vector: nothing of the old records stays.
TEST(ChatPage, RefilledBatchesKeepNothingOfThePreviousOnes) {
  TempDir root;
  HistoryBuilder b;
  const std::string long_text(300, 'x');
  for (int i = 0; i < 9; ++i) {
    history::Message m{.talker = "r@chatroom", .create_time = 100 + i, .content = "m" + std::to_string(i)};
    // Three kinds of row take turns: one that fills many optional fields with long values, one
    // sent by self, and one system notice. The last two leave most of those fields unset, so a
    // value left over from the first kind would be visible.
    if (i % 3 == 0) {
      m.content = long_text + "你好";
      m.sender = "wxid_member_with_a_long_name";
      m.body = history::Body::Zstd;
      m.media_file = "media/" + long_text;
      m.recalled = true;
      m.recall_text = long_text;
      m.alt_content = long_text;
      m.orig_type = 5;
      m.recall_time = 7;
      m.alt_type = 9;
    } else if (i % 3 == 1) {
      m.self = true;
    } else {
      m.local_type = 10000;
      m.prefix = false;
      m.content = "<sysmsg><replacemsg>notice</replacemsg></sysmsg>";
    }
    b.message(m);
  }
  ASSERT_TRUE(b.write(root.path()).ok());
  McpContext ctx(history::decrypted_dir(root.path()));

  // None of these sizes is a multiple of 3, so a slot of the reused vector receives different
  // kinds of row in turn. With 4, slot 0 holds rows 0, 4 and 8, one of each kind, and the last
  // batch shrinks to a single record.
  for (std::size_t limit : {1u, 2u, 4u}) {
    // Two readers, because each keeps its own position; they advance in step so their batches can
    // be compared one to one.
    auto fresh = ChatReader::open(ctx, {.talker = "r@chatroom"});
    auto reused = ChatReader::open(ctx, {.talker = "r@chatroom"});
    ASSERT_TRUE(fresh.ok() && reused.ok());
    std::vector<MessageRecord> batch;
    std::size_t seen = 0;
    for (;;) {
      auto expected = fresh->next_batch(limit);
      ASSERT_TRUE(expected.ok());
      ASSERT_TRUE(reused->next_batch(limit, batch).ok());
      ASSERT_EQ(batch.size(), expected->size()) << limit;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(all_fields(batch[i]), all_fields((*expected)[i])) << limit << " " << seen + i;
      }
      seen += batch.size();
      // Checked after the comparison, so the final read is also seen to empty a vector that still
      // held records.
      if (batch.empty()) break;
    }
    EXPECT_EQ(seen, 9u);
  }
}

TEST(ChatPage, UnreadableRowsAndStoresAreErrors) {
  TempDir root;
  HistoryBuilder b;
  b.message({.talker = "wxid_f", .create_time = 1, .content = "old", .local_id = 1});
  b.message({.talker = "wxid_f", .create_time = 2, .content = "bad", .local_id = 2});
  b.message({.talker = "wxid_f", .create_time = 3, .content = "new", .local_id = 3});
  // SQLite keeps text that is not a number as text even in an integer column, so the middle row
  // becomes unreadable while its neighbours stay good.
  b.sql(history::Store::MessageAll, "UPDATE message_all SET local_type = 'x' WHERE local_id = 2");
  ASSERT_TRUE(b.write(root.path()).ok());
  McpContext ctx(history::decrypted_dir(root.path()));
  const std::string bad_column = "数据处理错误: Invalid column type Text at index: 2, name: local_type";

  // A page of one stops at message 3 and never needs the bad row, so it succeeds.
  auto newest = read_chat_page(ctx, {.talker = "wxid_f"}, 1, 1);
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(local_ids(newest->records), std::vector<std::int64_t>{3});
  // Three rows reach message 2, and the whole page fails instead of coming back with the bad row
  // missing.
  auto page = read_chat_page(ctx, {.talker = "wxid_f"}, 1, 3);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().text(), bad_column);

  auto reader = ChatReader::open(ctx, {.talker = "wxid_f"});
  ASSERT_TRUE(reader.ok());
  auto first = reader->next_batch(1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(local_ids(*first), std::vector<std::int64_t>{1});
  // The reader fails only when it gets to the bad row; the batch already delivered stays valid.
  auto second = reader->next_batch(1);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), bad_column);

  McpContext missing(root.path() / "nowhere" / "decrypted");
  auto none = read_chat_page(missing, {.talker = "wxid_f"}, 1, 1);
  ASSERT_FALSE(none.ok());
  // The database is looked for beside the directory given to the context, not inside it:
  // "nowhere/decrypted" leads to "nowhere/message_all.db".
  EXPECT_EQ(none.error().text(), "message_all.db 不存在: " + (root.path() / "nowhere" / "message_all.db").string());
  // The reader reports a missing store on opening, before a batch is requested.
  EXPECT_FALSE(ChatReader::open(missing, {.talker = "wxid_f"}).ok());
}

}  // namespace
}  // namespace morvane
