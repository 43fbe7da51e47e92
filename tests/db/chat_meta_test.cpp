/*
 * Checks reading of per-chat settings: remarks as a map from talker to name, and the block,
 * deleted and archive lists as sets. Most tests write a temporary store with the history builder
 * and load it back from the database directory. Missing or unreadable data has to come back as a
 * successful empty result, while a lock held by another connection has to be waited out.
 */
#include "db/chat_meta.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/sqlite_connection.h"
#include "history/history_writer.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using history::HistoryBuilder;
using history::Store;
using testsupport::TempDir;

TEST(ChatMeta, ReadsEachTable) {
  TempDir root;
  HistoryBuilder b;
  b.chat_remark("wxid_a", "老张");
  b.chat_remark("r1@chatroom", "");  // an empty name is a name too
  b.chat_remark("wxid_b", "first");
  b.chat_remark("wxid_b", "second");  // a later row replaces an earlier one
  b.chat_block("wxid_blocked");
  b.chat_deleted("wxid_deleted");
  b.chat_deleted("r2@chatroom");
  b.chat_archive("wxid_archived");
  // Rows with a null or a number on either side, or with text that is not valid UTF-8 (0xFF after
  // "a"), must be left out without spoiling the good rows around them.
  b.sql(Store::ChatMeta, "INSERT INTO chat_remark (talker, local_name) VALUES ('wxid_null', NULL), "
                         "(NULL, 'no talker'), (5, 'number'), ('wxid_int', 5), "
                         "('wxid_bad', CAST(X'61FF' AS TEXT))");
  b.sql(Store::ChatMeta, "INSERT INTO chat_block (talker) VALUES (NULL), (X'00'), (7)");
  ASSERT_TRUE(b.write(root.path()).ok());
  const auto dir = history::database_dir(root.path());

  EXPECT_EQ(*load_chat_remarks(dir), (ChatRemarks{{"wxid_a", "老张"}, {"r1@chatroom", ""}, {"wxid_b", "second"}}));
  struct Case {
    ChatList list;
    TalkerSet talkers;
  } cases[] = {
      {ChatList::Block, {"wxid_blocked"}},
      {ChatList::Deleted, {"wxid_deleted", "r2@chatroom"}},
      {ChatList::Archive, {"wxid_archived"}},
  };
  for (const Case& c : cases) EXPECT_EQ(*load_talker_set(dir, c.list), c.talkers);
}

TEST(ChatMeta, UnreadableStoreReadsAsNoSettings) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& dir)> prepare;
  } cases[] = {
      {"no file", [](const std::filesystem::path&) {}},
      {"not a database",
       [](const std::filesystem::path& dir) {
         // A full 4096 bytes, but without the header SQLite expects, so the failure comes from the
         // content and not from a missing or empty file.
         ASSERT_TRUE(testsupport::write_file(dir / "chat_meta.db", std::string(4096, 'x')));
       }},
      {"a directory", [](const std::filesystem::path& dir) { std::filesystem::create_directories(dir / "chat_meta.db"); }},
      {"no tables",
       [](const std::filesystem::path& dir) {
         auto conn = open(dir / "chat_meta.db", OpenMode::ReadWriteCreate);
         ASSERT_TRUE(conn.ok());
         ASSERT_TRUE(exec(*conn, "CREATE TABLE other (talker)").ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir.path());
    EXPECT_TRUE(load_chat_remarks(dir.path())->empty());
    for (ChatList list : {ChatList::Block, ChatList::Deleted, ChatList::Archive}) {
      EXPECT_TRUE(load_talker_set(dir.path(), list)->empty());
    }
  }
  // Loading must not create the database as a side effect, which a connection opened in a creating
  // mode would do.
  TempDir dir;
  (void)load_chat_remarks(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / "chat_meta.db"));
}

TEST(ChatMeta, MissingTableReadsAsEmptyOthersStillRead) {
  TempDir root;
  HistoryBuilder b;
  b.chat_block("wxid_blocked");
  b.chat_archive("wxid_archived");
  b.chat_remark("wxid_a", "A");
  // The archive row is added first and its table then dropped, so the empty result comes from the
  // missing table while the other two tables still hold data.
  b.sql(Store::ChatMeta, "DROP TABLE chat_archive");
  ASSERT_TRUE(b.write(root.path()).ok());
  const auto dir = history::database_dir(root.path());
  EXPECT_TRUE(load_talker_set(dir, ChatList::Archive)->empty());
  EXPECT_EQ(*load_talker_set(dir, ChatList::Block), TalkerSet{"wxid_blocked"});
  EXPECT_EQ(*load_chat_remarks(dir), (ChatRemarks{{"wxid_a", "A"}}));
}

TEST(ChatMeta, ReadAfterAWriterReleasesItsLock) {
  TempDir root;
  HistoryBuilder b;
  b.chat_remark("wxid_a", "old");
  ASSERT_TRUE(b.write(root.path()).ok());
  const auto dir = history::database_dir(root.path());

  auto writer = open(dir / "chat_meta.db", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(writer.ok());
  // The transaction stays open after this call, so the new name is uncommitted and the load below
  // has to wait for the lock.
  ASSERT_TRUE(exec(*writer, "BEGIN EXCLUSIVE; UPDATE chat_remark SET local_name = 'new'").ok());
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Set before the commit: a load that returns the new name can then only have finished after
    // the flag was raised. Set afterwards, the load could return first and the test would fail by
    // chance.
    released = true;
    (void)exec(*writer, "COMMIT");
  });
  const ChatRemarks remarks = load_chat_remarks(dir).value();
  // Copied before the join, because once the thread has ended the flag is true no matter when the
  // load returned.
  const bool was_released = released;
  holder.join();
  EXPECT_TRUE(was_released);
  EXPECT_EQ(remarks, (ChatRemarks{{"wxid_a", "new"}}));
}

}  // namespace
}  // namespace morvane
