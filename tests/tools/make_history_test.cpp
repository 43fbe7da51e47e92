#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/own_account.h"
#include "db/chat_meta.h"
#include "core/contact.h"
#include "db/directory_loader.h"
#include "core/sqlite_columns.h"
#include "core/sqlite_connection.h"
#include "core/message_kind.h"
#include "core/platform.h"
#include "db/discovery.h"
#include "history/history_writer.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using testsupport::TempDir;

// Splits flags on whitespace, so a single flag value cannot contain a space; the root is passed as
// an argument of its own and may.
int make_history(const std::filesystem::path& root, const std::string& flags) {
  std::vector<std::string> args{platform::path_to_utf8(root)};
  std::istringstream words(flags);
  for (std::string w; words >> w;) args.push_back(w);
  return testsupport::run_process(MORVANE_MAKE_HISTORY_PATH, args).exit_code;
}

// Every message row as text, in a fixed order.
std::string dump_messages(const std::filesystem::path& root) {
  auto conn = open(history::database_dir(root) / "message_all.db", OpenMode::ReadOnly);
  EXPECT_TRUE(conn.ok());
  // A fatal gtest assertion needs a void function, so a failed open is recorded above and an empty
  // dump is returned.
  if (!conn) return {};
  auto st = prepare(*conn,
                    "SELECT talker, local_id, server_id, local_type, create_time, real_sender_id, "
                    "hex(message_content), recalled FROM message_all ORDER BY talker, local_id");
  std::string out;
  while (st->step() == Step::Row) {
    // Each column is written both as text and as an integer; hex() in the query keeps compressed
    // content comparable as text.
    for (int i = 0; i < 8; ++i) out += column::text_or_empty(*st, i) + std::to_string(column::int_or(*st, i, 0)) + "|";
    out += "\n";
  }
  return out;
}

TEST(MakeHistory, IsDeterministicPerSeed) {
  TempDir a, b, c;
  ASSERT_EQ(make_history(a.path(), "--messages 1500 --chats 20 --contacts 30 --seed 3"), 0);
  ASSERT_EQ(make_history(b.path(), "--messages 1500 --chats 20 --contacts 30 --seed 3"), 0);
  ASSERT_EQ(make_history(c.path(), "--messages 1500 --chats 20 --contacts 30 --seed 4"), 0);
  const std::string first = dump_messages(a.path());
  // Two empty dumps would compare equal, so the first must hold rows before the comparison below
  // means anything.
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, dump_messages(b.path()));
  EXPECT_NE(first, dump_messages(c.path()));
}

TEST(MakeHistory, RejectsBadArguments) {
  TempDir dir;
  // In turn: a flag without its value, a value that is no number, a count of zero and an unknown
  // flag.
  for (const char* flags : {"--messages", "--messages x", "--chats 0", "--bogus 1"}) {
    EXPECT_NE(make_history(dir / "root", flags), 0) << flags;
  }
}

TEST(MakeHistory, WritesAHistoryTheServerCanRead) {
  TempDir root;
  ASSERT_EQ(make_history(root.path(), "--messages 4000 --chats 40 --contacts 60 --seed 7"), 0);
  const auto db = history::database_dir(root.path());
  auto conn = open(db / "message_all.db", OpenMode::ReadOnly);
  ASSERT_TRUE(conn.ok());

  // Every kind the server renders is present.
  std::set<std::string> kinds;
  std::int64_t total = 0;
  std::set<std::string> talkers;
  {
    auto st = prepare(*conn, "SELECT local_type, COUNT(*) FROM message_all GROUP BY local_type");
    while (st->step() == Step::Row) {
      const LocalType t = split_local_type(column::int_or(*st, 0, 0));
      kinds.insert(message_kind(t.base, t.sub));
      total += column::count(*st, 1);
    }
  }
  EXPECT_EQ(total, 4000);
  EXPECT_EQ(kinds, (std::set<std::string>{"text", "image", "voice", "video", "sticker", "location", "quote",
                                          "merged_forward", "file", "link_card", "call", "system", "other"}));
  {
    auto st = prepare(*conn, "SELECT talker, COUNT(*) FROM message_all GROUP BY talker ORDER BY COUNT(*) DESC");
    ASSERT_EQ(st->step(), Step::Row);
    EXPECT_TRUE(is_chatroom(*column::text_required(*st, 0)));
    const std::int64_t largest = column::count(*st, 1);
    EXPECT_GE(largest * 4, total);
    talkers.insert(*column::text_required(*st, 0));
    while (st->step() == Step::Row) talkers.insert(*column::text_required(*st, 0));
  }
  EXPECT_EQ(talkers.size(), 40u);

  // The scan finds a message table for every chat, and the account is known.
  McpContext ctx(history::decrypted_dir(root.path()));
  scan_databases(ctx);
  std::set<std::string> scanned;
  for (const auto& [talker, refs] : ctx.sessions) scanned.insert(talker);
  EXPECT_EQ(scanned, talkers);
  EXPECT_FALSE(ctx.biz_only.empty());

  const std::string data_dir = "C:\\Users\\morvane\\Documents\\xwechat_files\\wxid_m0rvane8k2p1q_c3f1";
  EXPECT_EQ(detect_own_wxid("", data_dir, ctx.decrypted_dir).value(), "wxid_m0rvane8k2p1q");
  EXPECT_EQ(wxid_from_room_owners(ctx.decrypted_dir).value(), "wxid_m0rvane8k2p1q");

  ctx.set_own_wxid("wxid_m0rvane8k2p1q");
  ASSERT_TRUE(ctx.contacts().ok());
  EXPECT_GT(ctx.loaded_so_far().directory.size(), 60u);

  for (ChatList list : {ChatList::Block, ChatList::Deleted, ChatList::Archive}) {
    EXPECT_FALSE(load_talker_set(db, list)->empty());
  }
  EXPECT_FALSE(load_chat_remarks(db)->empty());
  EXPECT_TRUE(std::filesystem::exists(db / "voice_stt.db"));
}

}  // namespace
}  // namespace morvane
