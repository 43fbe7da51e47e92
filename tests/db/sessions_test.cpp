#include "db/sessions.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "db/context.h"
#include "db/discovery.h"
#include "history/history_writer.h"
#include "support/temp_dir.h"

namespace morvane {

// gtest finds PrintTo by argument-dependent lookup, so it stands in the namespace of SessionMatch
// and outside the unnamed one below. Inside that one it would not be found and failures would show
// raw bytes.
void PrintTo(const SessionMatch& m, std::ostream* os) {
  *os << "{" << m.talker << ", display=" << m.display << ", local=" << m.local_name << ", group=" << m.is_group
      << ", count=" << m.msg_count << ", last=" << m.last_time << ", type=" << m.last_type << ", content=" << m.last_content << "}";
}

namespace {

using history::Body;
using history::ChatRoom;
using history::Contact;
using history::HistoryBuilder;
using history::Message;
using history::Store;
using testsupport::TempDir;

// Base for the create times. The tests add small offsets to it, so the order of chats can be read
// off the numbers, and 0 is left to mean a chat without messages.
constexpr std::int64_t T = 1700000000;
constexpr const char* kBizDb = "message/biz_message_0.dec.db";

// Writes the history and builds the context the way startup does.
std::unique_ptr<McpContext> scanned(const HistoryBuilder& b, const TempDir& dir) {
  auto written = b.write(dir.path());
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error());
  auto ctx = std::make_unique<McpContext>(history::decrypted_dir(dir.path()));
  scan_databases(*ctx);
  ctx->set_own_wxid(b.options.own_wxid);
  return ctx;
}

// Keeps the order of the matches, so comparing the result also checks the sorting.
std::vector<std::string> talkers_of(const SessionSearch& s) {
  std::vector<std::string> out;
  for (const SessionMatch& m : s.matches) out.push_back(m.talker);
  return out;
}

// A failed search returns the marker "<error>" and not an empty list, so a case that expects no
// matches cannot pass because of an error.
std::vector<std::string> found(McpContext& ctx, std::string_view keyword, std::string_view kind) {
  auto s = search_sessions(ctx, keyword, kind);
  EXPECT_TRUE(s.ok()) << keyword << " " << (s.ok() ? "" : s.error().text());
  return s.ok() ? talkers_of(*s) : std::vector<std::string>{"<error>"};
}

// Two named rooms, a room without messages, friends with and without message
// tables, and a chat known by the name the user gave it.
HistoryBuilder directory_history() {
  HistoryBuilder b;
  b.contact({.username = "r1@chatroom", .nick_name = "项目群", .local_type = 2});
  b.contact({.username = "r2@chatroom", .nick_name = "家人群", .local_type = 2});
  b.contact({.username = "quiet@chatroom", .nick_name = "项目备用群", .local_type = 2});
  b.contact({.username = "wxid_a", .nick_name = "王五", .remark = "老王"});
  b.contact({.username = "wxid_b", .nick_name = "项目经理"});
  b.contact({.username = "wxid_c", .nick_name = "张三"});
  // The name contains 项目, yet no case expects this friend: a private chat without messages is left
  // out, while the empty room quiet@chatroom is returned.
  b.contact({.username = "wxid_nomsg", .nick_name = "项目顾问"});
  b.chat_remark("wxid_c", "球友");
  // All create times differ, so recency alone fixes the expected order: 项目 gives r1 at T + 100,
  // wxid_b at T + 50 and then the room without messages.
  b.message({.talker = "r1@chatroom", .create_time = T + 100, .content = "早上好", .sender = "wxid_a"});
  b.message({.talker = "r2@chatroom", .create_time = T + 200, .content = "吃了吗", .sender = "wxid_c"});
  b.message({.talker = "wxid_a", .create_time = T + 300, .content = "在吗"});
  b.message({.talker = "wxid_b", .create_time = T + 50, .content = "开会"});
  b.message({.talker = "wxid_c", .create_time = T + 20, .content = "打球"});
  return b;
}

// A keyword may hit the display name, its pinyin or its initials, and the same three for the name
// the user gave the chat. A remark replaces the nickname as display name, so wxid_a is found by lw
// (老王) but not by ww (王五). A local name replaces nothing: wxid_c answers to both 球友 and 张三.
TEST(SearchSessions, MatchesNamesPinyinInitialsAndLocalNames) {
  TempDir dir;
  auto ctx = scanned(directory_history(), dir);
  struct Case {
    const char* keyword;
    std::vector<std::string> talkers;
  } cases[] = {
      {"xmq", {"r1@chatroom"}},                                     // initials only
      {"XiangMu", {"r1@chatroom", "wxid_b", "quiet@chatroom"}},     // full pinyin, any case
      {"项目", {"r1@chatroom", "wxid_b", "quiet@chatroom"}},
      {"lw", {"wxid_a"}},                                           // initials of the remark
      {"ww", {}},                                                   // the nickname is not the display name
      {"球友", {"wxid_c"}},                                         // the user's own name for the chat
      {"qiuyou", {"wxid_c"}},
      {"张三", {"wxid_c"}},
      {"jiaren", {"r2@chatroom"}},
      {"没有这个", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(*ctx, c.keyword, "all"), c.talkers) << c.keyword;
}

// Only the exact strings "private" and "all" have a meaning of their own. Any other kind tried
// here, the empty one, other letter case and a trailing space included, gives the same rooms as
// "group".
TEST(SearchSessions, KindIsComparedExactly) {
  TempDir dir;
  auto ctx = scanned(directory_history(), dir);
  const std::vector<std::string> rooms = {"r1@chatroom", "quiet@chatroom"};
  struct Case {
    const char* kind;
    std::vector<std::string> talkers;
  } cases[] = {
      {"group", rooms},
      {"", rooms},
      {"Private", rooms},
      {"private ", rooms},
      {"ALL", rooms},
      {"private", {"wxid_b"}},  // wxid_nomsg has no message table
      {"all", {"r1@chatroom", "wxid_b", "quiet@chatroom"}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(*ctx, "项目", c.kind), c.talkers) << "[" << c.kind << "]";
}

TEST(SearchSessions, ResultFields) {
  TempDir dir;
  auto ctx = scanned(directory_history(), dir);
  // Checks whole matches and not only talkers. The last content of a room carries its sender as a
  // "wxid:\n" prefix, that of a private chat is bare, and the room without messages has zeros and
  // an empty content, which also sorts it last.
  auto s = search_sessions(*ctx, "q", "all");
  ASSERT_TRUE(s.ok());
  // "q" is in the pinyin of 群 and of 球友; 家人群 and both project rooms match.
  const std::vector<SessionMatch> expected = {
      {"r2@chatroom", "家人群", "", true, 1, T + 200, 1, "wxid_c:\n吃了吗"},
      {"r1@chatroom", "项目群", "", true, 1, T + 100, 1, "wxid_a:\n早上好"},
      {"wxid_c", "张三", "球友", false, 1, T + 20, 1, "打球"},
      {"quiet@chatroom", "项目备用群", "", true, 0, 0, 0, ""},
  };
  // With fewer than eleven matches nothing is cut, so the total equals the length of the list.
  EXPECT_EQ(s->total, expected.size());
  EXPECT_EQ(s->matches, expected);
}

TEST(SearchSessions, HiddenChatsAreNeverReturned) {
  TempDir dir;
  HistoryBuilder b;
  // The first three rooms each get one of the three hiding settings below. The fourth gets none
  // and serves as the control, so a search that returned nothing would fail.
  const char* rooms[] = {"block@chatroom", "archive@chatroom", "deleted@chatroom", "shown@chatroom"};
  for (const char* r : rooms) {
    b.contact({.username = r, .nick_name = std::string("隐藏群") + r, .local_type = 2});
    b.message({.talker = r, .create_time = T, .content = "x", .sender = "wxid_a"});
  }
  b.contact({.username = "wxid_arch", .nick_name = "隐藏朋友"});
  b.message({.talker = "wxid_arch", .create_time = T, .content = "x"});
  b.chat_block("block@chatroom");
  b.chat_archive("archive@chatroom");
  b.chat_deleted("deleted@chatroom");
  // Hiding applies to private chats too. This is the only one whose name matches, hence the empty
  // list expected for "private".
  b.chat_archive("wxid_arch");
  auto ctx = scanned(b, dir);
  for (const char* kind : {"group", "private", "all"}) {
    const std::vector<std::string> expected =
        std::string_view(kind) == "private" ? std::vector<std::string>{} : std::vector<std::string>{"shown@chatroom"};
    EXPECT_EQ(found(*ctx, "隐藏", kind), expected) << kind;
  }
}

// Settings that cannot be read hide nothing and name nothing.
TEST(SearchSessions, UnreadableChatSettings) {
  struct Case {
    const char* name;
    bool garbage_file;
    const char* sql;
  } cases[] = {
      {"not a database", true, nullptr},
      {"tables missing", false, "DROP TABLE chat_archive; DROP TABLE chat_remark"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    HistoryBuilder b;
    b.contact({.username = "a@chatroom", .nick_name = "书友群", .local_type = 2});
    b.message({.talker = "a@chatroom", .create_time = T, .content = "x", .sender = "wxid_a"});
    b.chat_archive("a@chatroom");
    b.chat_remark("a@chatroom", "读书会");
    // The statement is handed to the builder before write, so the tables are gone by the time the
    // scan runs.
    if (c.sql) b.sql(Store::ChatMeta, c.sql);
    auto written = b.write(dir.path());
    ASSERT_TRUE(written.ok());
    if (c.garbage_file) {
      // Replaces the settings database after write has produced it and before the scan opens it.
      // That is why this test does not use scanned(), which does both in one go.
      ASSERT_TRUE(testsupport::write_file(history::database_dir(dir.path()) / "chat_meta.db", "not a database file"));
    }
    McpContext ctx(history::decrypted_dir(dir.path()));
    scan_databases(ctx);
    // The room was archived and renamed, but with the settings unreadable it is found by its
    // contact name and not by its local name.
    EXPECT_EQ(found(ctx, "书友", "group"), std::vector<std::string>{"a@chatroom"}) << c.name;
    EXPECT_EQ(found(ctx, "读书会", "group"), std::vector<std::string>{}) << c.name;
  }
}

TEST(SearchSessions, BizOnlyTalkersNeedASummaryRow) {
  TempDir dir;
  HistoryBuilder b;
  b.contact({.username = "gh_one", .nick_name = "公众号甲", .verify_flag = 8});
  b.contact({.username = "gh_two", .nick_name = "公众号乙", .verify_flag = 8});
  b.contact({.username = "gh_both", .nick_name = "公众号丙", .verify_flag = 8});
  b.message({.talker = "gh_one", .create_time = T + 1, .content = "推送一", .db = kBizDb});
  b.message({.talker = "gh_two", .create_time = T + 2, .content = "推送二", .db = kBizDb});
  b.message({.talker = "gh_both", .create_time = T + 3, .content = "推送三", .db = kBizDb});
  b.message({.talker = "gh_both", .create_time = T + 4, .content = "推送四"});
  // Leaves a summary row only for gh_two. gh_one then has messages in the biz database alone and
  // no row, so it disappears, while gh_both stays because it also has a message in the ordinary
  // database. Its count of 2 includes the biz message at T + 3.
  b.sql(Store::MessageAll, "DELETE FROM session_summary WHERE talker IN ('gh_one', 'gh_both')");
  auto ctx = scanned(b, dir);
  auto s = search_sessions(*ctx, "公众号", "private");
  ASSERT_TRUE(s.ok());
  const std::vector<SessionMatch> expected = {
      {"gh_both", "公众号丙", "", false, 2, T + 4, 1, "推送四"},  // figures from message_all
      {"gh_two", "公众号乙", "", false, 1, T + 2, 1, "推送二"},
  };
  EXPECT_EQ(s->matches, expected);
}

TEST(SearchSessions, ElevenMatchesAreCutAtTen) {
  TempDir dir;
  HistoryBuilder b;
  // The room with time 1, team12, is the oldest and the one missing from the list. The total still
  // says 11, so it is counted before the cut.
  const std::int64_t times[] = {5, 9, 1, 7, 7, 3, 11, 2, 8, 4, 6};
  for (int i = 0; i < 11; ++i) {
    // Starting at 10 gives every room two digits, so text order equals number order. Counting from
    // 0 would put team10 before team2 and spoil the tie check.
    const std::string room = "team" + std::to_string(10 + i) + "@chatroom";
    b.contact({.username = room, .nick_name = "团队" + std::to_string(i), .local_type = 2});
    b.message({.talker = room, .create_time = T + times[i], .content = "x", .sender = "wxid_a"});
  }
  auto ctx = scanned(b, dir);
  auto s = search_sessions(*ctx, "tuandui", "group");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->total, 11u);
  // Newest first; team13 and team14 share a time and stay in talker order.
  const std::vector<std::string> expected = {"team16@chatroom", "team11@chatroom", "team18@chatroom",
                                             "team13@chatroom", "team14@chatroom", "team20@chatroom",
                                             "team10@chatroom", "team19@chatroom", "team15@chatroom",
                                             "team17@chatroom"};
  EXPECT_EQ(talkers_of(*s), expected);
}

// The same figures whether the summary supplies them or message_all does, and
// a compressed last body is decoded either way.
TEST(SearchSessions, FiguresFromSummaryOrPerChat) {
  // The builder writes a summary table, writes none, or writes one whose renamed column makes the
  // query for it fail. The last two must fall back to message_all and give identical matches.
  struct Case {
    const char* name;
    bool session_summary;
    const char* sql;
  } cases[] = {
      {"summary", true, nullptr},
      {"no summary table", false, nullptr},
      {"summary not queryable", true, "ALTER TABLE session_summary RENAME COLUMN last_type TO kind"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    HistoryBuilder b;
    b.options.session_summary = c.session_summary;
    b.contact({.username = "z@chatroom", .nick_name = "压缩群", .local_type = 2});
    b.contact({.username = "wxid_z", .nick_name = "压缩朋友"});
    b.message({.talker = "z@chatroom", .create_time = T + 10, .content = "第一条", .sender = "wxid_a"});
    // Stored compressed, with a double space and a line break in the text, to show that the body
    // comes back whole and is not shortened or normalised.
    b.message({.talker = "z@chatroom",
               .create_time = T + 30,
               .content = "最后一条  压缩的\n消息",
               .sender = "wxid_b",
               .body = Body::Zstd});
    // Added after the message at T + 30 but older than it, so the last message has to be chosen by
    // time and not by the order of insertion.
    b.message({.talker = "z@chatroom", .create_time = T + 20, .content = "第二条", .sender = "wxid_a"});
    b.message({.talker = "wxid_z",
               .create_time = T + 5,
               .content = "<msg><appmsg><title>压缩的链接</title></appmsg></msg>",
               .local_type = history::appmsg_type(5),
               .body = Body::Zstd});
    if (c.sql) b.sql(Store::MessageAll, c.sql);
    auto ctx = scanned(b, dir);
    auto s = search_sessions(*ctx, "yasuo", "all");
    ASSERT_TRUE(s.ok()) << c.name;
    const std::vector<SessionMatch> expected = {
        {"z@chatroom", "压缩群", "", true, 3, T + 30, 1, "wxid_b:\n最后一条  压缩的\n消息"},
        {"wxid_z", "压缩朋友", "", false, 1, T + 5, history::appmsg_type(5),
         "<msg><appmsg><title>压缩的链接</title></appmsg></msg>"},
    };
    EXPECT_EQ(s->matches, expected) << c.name;
  }
}

TEST(SearchSessions, WithoutMessageStoreChatsHaveNoFigures) {
  TempDir dir;
  HistoryBuilder b;
  // Without the store both chats are still listed, with zero figures. Their times are then equal,
  // so talker order puts r@chatroom before wxid_r.
  b.options.message_store = false;
  b.contact({.username = "r@chatroom", .nick_name = "读书群", .local_type = 2});
  b.contact({.username = "wxid_r", .nick_name = "读书人"});
  b.message({.talker = "wxid_r", .create_time = T, .content = "x"});
  auto ctx = scanned(b, dir);
  auto s = search_sessions(*ctx, "dushu", "all");
  ASSERT_TRUE(s.ok());
  const std::vector<SessionMatch> expected = {
      {"r@chatroom", "读书群", "", true, 0, 0, 0, ""},
      {"wxid_r", "读书人", "", false, 0, 0, 0, ""},
  };
  EXPECT_EQ(s->matches, expected);
}

TEST(SearchSessions, UnreadableContactListFails) {
  TempDir dir;
  HistoryBuilder b;
  b.contact({.username = "wxid_a", .nick_name = "甲"});
  b.contact({.username = "wxid_b", .nick_name = "乙"});
  // The damaged row belongs to 乙 while the search is for 甲. One row that cannot be read fails the
  // whole search and is not skipped.
  b.sql(Store::Contact, "UPDATE contact SET remark = NULL WHERE username = 'wxid_b'");
  auto ctx = scanned(b, dir);
  auto s = search_sessions(*ctx, "甲", "all");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "数据处理错误: Invalid column type Null at index: 2, name: remark");
}

// Twelve rooms active at the same second: the ten returned are the first in
// talker order, wherever they were found.
TEST(SearchSessions, EqualTimesAcrossTheCutKeepTalkerOrder) {
  TempDir dir;
  HistoryBuilder b;
  // Insertion order is scrambled so that it cannot pass for talker order.
  const int order[] = {7, 0, 11, 3, 9, 1, 5, 10, 2, 8, 4, 6};
  for (int i : order) {
    const std::string room = "same" + std::to_string(10 + i) + "@chatroom";
    b.contact({.username = room, .nick_name = "同时群" + std::to_string(i), .local_type = 2});
    b.message({.talker = room, .create_time = T, .content = "x", .sender = "wxid_a"});
  }
  auto ctx = scanned(b, dir);
  auto s = search_sessions(*ctx, "tongshi", "group");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->total, 12u);
  std::vector<std::string> expected;
  // same20 and same21 tie with the rest and are the two that must be cut. Picking the newest ten
  // without regard to talker among equal times could drop others.
  for (int i = 0; i < 10; ++i) expected.push_back("same" + std::to_string(10 + i) + "@chatroom");
  EXPECT_EQ(talkers_of(*s), expected);
}

// A talker with two summary rows takes its figures from the later one; rows
// of chats the keyword does not find change nothing.
TEST(SearchSessions, LaterSummaryRowWins) {
  TempDir dir;
  HistoryBuilder b;
  b.contact({.username = "dup@chatroom", .nick_name = "双份群", .local_type = 2});
  b.contact({.username = "other@chatroom", .nick_name = "别的群", .local_type = 2});
  b.message({.talker = "dup@chatroom", .create_time = T, .content = "原来的", .sender = "wxid_a"});
  b.message({.talker = "other@chatroom", .create_time = T + 5, .content = "别的", .sender = "wxid_a"});
  // Adds a second row for dup@chatroom, whose one real message already has a row with count 1. The
  // expected count is 7, so the rows are neither added up to 8 nor is the first one kept.
  b.sql(Store::MessageAll,
        "INSERT INTO session_summary (talker, msg_count, last_time, last_type, last_content) "
        "VALUES ('dup@chatroom', 7, " + std::to_string(T + 99) + ", 1, 'wxid_b:\n后来的')");
  auto ctx = scanned(b, dir);
  auto s = search_sessions(*ctx, "shuangfen", "all");
  ASSERT_TRUE(s.ok());
  const std::vector<SessionMatch> expected = {{"dup@chatroom", "双份群", "", true, 7, T + 99, 1, "wxid_b:\n后来的"}};
  EXPECT_EQ(s->matches, expected);
}

}  // namespace
}  // namespace morvane
