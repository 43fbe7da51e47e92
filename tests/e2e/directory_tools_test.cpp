// Runs the built server on small histories and checks the chat search and
// the statistics as the client receives them, byte for byte, and that store
// failures are reported as tool errors while the server keeps answering.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/history_writer.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using history::HistoryBuilder;
using history::Store;
using nlohmann::json;
using testsupport::ProcessOutput;
using testsupport::TempDir;

// Every message time in the history is an offset from this midnight, so an expected date can be
// worked out by adding: kMar1 + 86400 + 11 * kHour is 2024-03-02 11:00:00.
constexpr std::int64_t kMar1 = 1709251200;  // 2024-03-01 00:00:00 UTC
constexpr std::int64_t kHour = 3600;

// The server reads one message per line, so the JSON is dumped without indentation and closed with
// a newline. Line breaks inside an argument are escaped by dump, which lets the results of several
// calls simply be joined into one input.
std::string call(int id, const std::string& tool, const json& arguments) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}}
             .dump() +
         "\n";
}

// For a tool result, text is the text of its first content entry: JSON when the call succeeded, a
// plain message when it failed.
struct ToolReply {
  bool is_error = true;
  std::string text;
};

// The tool results of the replies, in order; a reply that is not a tool
// result gives an error entry holding the whole line.
std::vector<ToolReply> tool_replies(const std::string& out) {
  std::vector<ToolReply> replies;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    // A last line without a newline runs to the end of the output; pos then lands past the end and
    // the loop stops.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    // With exceptions turned off, a line that is not JSON comes back as a discarded value and is
    // kept as an entry instead of ending the test.
    json reply = json::parse(line, nullptr, false);
    // A ping reply has an empty result without content, so it also lands here and is kept as its
    // whole line. UnreadableContactListIsReportedPerCall relies on this for its last reply.
    if (reply.is_discarded() || !reply.contains("result") || !reply["result"].contains("content")) {
      replies.push_back({true, line});
      continue;
    }
    // Every object in name order, as the library lays it out.
    EXPECT_EQ(line, reply.dump());
    const ToolReply r = {reply["result"]["isError"].get<bool>(), reply["result"]["content"][0]["text"].get<std::string>()};
    // A successful text is itself JSON. Parsing it and dumping it again with an indent of two must
    // give the same bytes, which pins member order and layout. Error texts are plain sentences and
    // would not parse.
    if (!r.is_error) {
      EXPECT_EQ(r.text, json::parse(r.text).dump(2));
    }
    replies.push_back(r);
  }
  return replies;
}

// Children started from here run in UTC.
void use_utc() {
#ifdef _WIN32
  // This changes the test process's own environment, which a child receives when it starts, so it
  // has to be set before the server or the shell is launched.
  _putenv_s("TZ", "UTC");
#else
  ::setenv("TZ", "UTC", 1);
#endif
}

// The hourly distribution counts local hours; the server runs in UTC here.
ProcessOutput run_utc(const fs::path& root, const std::string& input) {
  use_utc();
  return testsupport::run_server({"--config", (root / "config.json").string()}, input);
}

// A project room with three members' messages, one of them compressed, and
// two private chats, one of which the user renamed.
HistoryBuilder small_history() {
  HistoryBuilder b;
  b.contact({.username = "proj@chatroom", .nick_name = "项目群", .local_type = 2});
  // The remark wins over the nick name in the expected statistics: this contact appears there as
  // 甲哥, not 阿甲.
  b.contact({.username = "wxid_a", .nick_name = "阿甲", .remark = "甲哥"});
  b.contact({.username = "wxid_b", .nick_name = "项目经理"});
  // This contact sends nothing and is in none of the expected global counts: two friends and one
  // group make total_contacts 3. UnreadableContactListIsReportedPerCall damages this row.
  b.contact({.username = "wxid_s", .nick_name = "路人", .local_type = 3});
  // The user's own name for the chat becomes its name in the search result and in the statistics
  // of that one chat, while display_name and the global ranking still show 项目经理.
  b.chat_remark("wxid_b", "老乙");
  b.message({.talker = "proj@chatroom", .create_time = kMar1 + 8 * kHour, .content = "早上好", .sender = "wxid_a"});
  b.message({.talker = "proj@chatroom", .create_time = kMar1 + 9 * kHour, .content = "开会", .sender = "wxid_b"});
  b.message({.talker = "proj@chatroom", .create_time = kMar1 + 9 * kHour + 60, .content = "收到", .sender = "wxid_a"});
  b.message({.talker = "proj@chatroom",
             .create_time = kMar1 + 86400 + 10 * kHour,
             .content = "<msg><img/></msg>",
             .local_type = 3,
             .sender = "wxid_b"});
  // The expected preview of the room comes from this message, so it is right only if the body was
  // decompressed. Its line break becomes a space there, and its quotes stay, escaped by the JSON.
  b.message({.talker = "proj@chatroom",
             .create_time = kMar1 + 86400 + 11 * kHour,
             .content = "今天的 \"进度\"\n已更新",
             .sender = "wxid_a",
             .body = history::Body::Zstd});
  b.message({.talker = "wxid_b", .create_time = kMar1 + 2 * 86400 + 12 * kHour, .content = "项目报告在这里"});
  // Forty days before 2024-03-01 is 2024-01-21, as February had 29 days. This gives the monthly
  // trend its second month and, at midnight, the hourly distribution its one message in hour 0.
  b.message({.talker = "wxid_a", .create_time = kMar1 - 40 * 86400, .content = "好久不见"});
  return b;
}

// The search text 项目 finds wxid_b through its nick name 项目经理, although the chat goes by 老乙. The
// chat with the later last message stands first, 03-03 before 03-02.
const std::string kSearchResult = R"({
  "hint": "用结果里的 talker 字段（精确 ID）调用 get_messages / export_messages / get_stats。",
  "matched_total": 2,
  "query": "项目",
  "results": [
    {
      "display_name": "项目经理",
      "is_group": false,
      "last_msg_preview": "项目报告在这里",
      "last_time": "2024-03-03 12:00:00",
      "local_name": "老乙",
      "msg_count": 1,
      "name": "老乙",
      "talker": "wxid_b"
    },
    {
      "display_name": "项目群",
      "is_group": true,
      "last_msg_preview": "今天的 \"进度\" 已更新",
      "last_time": "2024-03-02 11:00:00",
      "local_name": "",
      "msg_count": 5,
      "name": "项目群",
      "talker": "proj@chatroom"
    }
  ],
  "returned": 2,
  "truncated": false
})";

// The letters xmq are the pinyin initials of 项目群, but that is a group and the call asks for
// private chats, so nothing matches. An empty search is a success with its own hint, not an error.
const std::string kNoMatchResult = R"({
  "hint": "没有匹配的会话。试试更短的关键词，或用 kind=all 放宽范围。",
  "matched_total": 0,
  "query": "xmq",
  "results": [],
  "returned": 0,
  "truncated": false
})";

// The 24 entries of hourly_distribution as the writer indents them.
std::string hours_text(const std::vector<int>& counts) {
  // The counts are indexed without a check, so the caller must pass 24 of them. The spaces match
  // the depth of the list inside kGlobalResult, and the last entry goes without a comma.
  std::string out;
  for (int h = 0; h < 24; ++h) {
    out += "    {\n      \"count\": " + std::to_string(counts[h]) + ",\n      \"hour\": " + std::to_string(h) +
           "\n    }" + (h < 23 ? ",\n" : "\n");
  }
  return out;
}

// The figures follow from small_history: five room messages and two private ones make 7, and the
// hour counts add up to the same 7. A message added there changes the totals, the hours, the
// months and the types here.
const std::string kGlobalResult = R"({
  "biz_count": 0,
  "friend_blocked": 0,
  "friend_count": 2,
  "friend_deleted": 0,
  "friend_normal": 2,
  "friend_stranger": 0,
  "group_count": 1,
  "group_session_count": 1,
  "hourly_distribution": [
)" + hours_text({1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) +
                                  R"(  ],
  "monthly_trend": [
    {
      "count": 6,
      "month": "2024-03"
    },
    {
      "count": 1,
      "month": "2024-01"
    }
  ],
  "private_message_count": 2,
  "private_session_count": 2,
  "private_top_sessions": [
    {
      "count": 1,
      "name": "甲哥"
    },
    {
      "count": 1,
      "name": "项目经理"
    }
  ],
  "top_sessions": [
    {
      "count": 5,
      "name": "项目群"
    }
  ],
  "total_contacts": 3,
  "total_messages": 7,
  "total_sessions": 3,
  "type_distribution": [
    {
      "count": 6,
      "label": "文本",
      "msg_type": 1
    },
    {
      "count": 1,
      "label": "图片",
      "msg_type": 3
    }
  ]
})";

// The daily counts cover all five messages, but the ranking takes in neither the picture nor the
// compressed message: wxid_b sent two messages to the room and has 1 here, wxid_a sent three and
// has 2.
const std::string kRoomResult = R"({
  "daily": [
    {
      "count": 3,
      "date": "2024-03-01"
    },
    {
      "count": 2,
      "date": "2024-03-02"
    }
  ],
  "first_time": "2024-03-01 08:00:00",
  "hint": "发言排行仅统计群聊文本消息（限前 10 名）。",
  "last_time": "2024-03-02 11:00:00",
  "session": "项目群",
  "talker": "proj@chatroom",
  "top_senders": [
    {
      "count": 2,
      "name": "甲哥"
    },
    {
      "count": 1,
      "name": "项目经理"
    }
  ],
  "total": 5
})";

// The call's start, 2024-03-05, lies after its end, 2024-03-01, so no message fits. That is
// answered as a success with empty lists, and both times show second 0 of the Unix epoch.
const std::string kEmptyRangeResult = R"({
  "daily": [],
  "first_time": "1970-01-01 00:00:00",
  "hint": "发言排行仅统计群聊文本消息（限前 10 名）。",
  "last_time": "1970-01-01 00:00:00",
  "session": "老乙",
  "talker": "wxid_b",
  "top_senders": [],
  "total": 0
})";

TEST(DirectoryTools, SearchAndStatisticsAsTheClientSeesThem) {
  TempDir dir;
  ASSERT_TRUE(small_history().write(dir.path()).ok());
  // The spaces around 项目 and proj@chatroom are deliberate: the expected results show both without
  // them, so the arguments have to be trimmed.
  ProcessOutput r = run_utc(dir.path(), call(1, "search_group", {{"name", " 项目 "}, {"kind", "all"}}) +
                                            call(2, "search_group", {{"name", "xmq"}, {"kind", "private"}}) +
                                            call(3, "get_stats", json::object()) +
                                            call(4, "get_stats", {{"talker", " proj@chatroom "}}) +
                                            call(5, "get_stats", {{"talker", "wxid_b"},
                                                                  {"start", "2024-03-05"},
                                                                  {"end", "2024-03-01"}}));
  EXPECT_EQ(r.exit_code, 0);
  const std::vector<ToolReply> replies = tool_replies(r.out);
  // The loop below indexes expected by reply number, so a wrong number of replies must end the
  // test here.
  ASSERT_EQ(replies.size(), 5u) << r.out;
  const std::string expected[] = {kSearchResult, kNoMatchResult, kGlobalResult, kRoomResult, kEmptyRangeResult};
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_FALSE(replies[i].is_error) << i;
    EXPECT_EQ(replies[i].text, expected[i]) << i;
  }
}

// The store vanishes after startup: the server answers a ping, the store is
// removed, and only then is get_stats sent. A shell script orders the steps
// through two named pipes, so no step depends on timing.
TEST(DirectoryTools, StoreRemovedWhileRunning) {
#ifdef _WIN32
  GTEST_SKIP() << "the steps are ordered by a POSIX shell and named pipes";
#endif
  TempDir dir;
  ASSERT_TRUE(small_history().write(dir.path()).ok());
  const fs::path store = history::database_dir(dir.path()) / "message_all.db";
  // Opening a named pipe waits for its other end, so both sides open in first and then out;
  // swapping the order on one side would leave both waiting. The ping's reply shows that startup
  // is over before the store is removed. Closing descriptor 3 ends the server's input, and wait
  // hands on its exit status as the script's own.
  const std::string script =
      "set -e\n"
      "cd \"$1\"\n"
      "mkfifo in out\n"
      "\"$2\" --config \"$3\" <in >out 2>/dev/null &\n"
      "exec 3>in 4<out\n"
      "printf '%s\\n' \"$5\" >&3\n"
      "IFS= read -r line <&4; printf '%s\\n' \"$line\"\n"
      "rm -f \"$4\"\n"
      "printf '%s' \"$6\" >&3\n"
      "IFS= read -r line <&4; printf '%s\\n' \"$line\"\n"
      "IFS= read -r line <&4; printf '%s\\n' \"$line\"\n"
      "exec 3>&-\n"
      "wait $!\n";
  use_utc();
  // The argument after the script becomes $0, so the directory is $1 and the others follow up to
  // $6. The ping has no newline and the script adds one; the two calls bring their own.
  ProcessOutput r = testsupport::run_process(
      "/bin/sh",
      {"-c", script, "sh", dir.path().string(), testsupport::server_path().string(),
       (dir.path() / "config.json").string(), store.string(), R"({"jsonrpc":"2.0","id":0,"method":"ping"})",
       call(1, "get_stats", json::object()) + call(2, "search_group", {{"name", "项目"}})});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string ping = R"({"id":0,"jsonrpc":"2.0","result":{}})";
  // The ping's line must be there in full before it is cut off, since substr throws when its start
  // lies past the end.
  ASSERT_EQ(r.out.substr(0, ping.size() + 1), ping + "\n");
  const std::vector<ToolReply> replies = tool_replies(r.out.substr(ping.size() + 1));
  ASSERT_EQ(replies.size(), 2u) << r.out;
  EXPECT_TRUE(replies[0].is_error);
  EXPECT_EQ(replies[0].text, "统计失败: message_all.db 不存在: " + store.string());
  // The chat search goes on with the directory loaded at startup and no figures.
  EXPECT_FALSE(replies[1].is_error);
  json found = json::parse(replies[1].text);
  // Without a kind only groups are searched, so the private chat that kind all also finds is
  // missing: 1 match instead of 2.
  EXPECT_EQ(found["matched_total"], 1);
  EXPECT_EQ(found["results"][0]["msg_count"], 0);
  EXPECT_EQ(found["results"][0]["last_time"], "1970-01-01 00:00:00");
}

TEST(DirectoryTools, UnreadableContactListIsReportedPerCall) {
  TempDir dir;
  HistoryBuilder b = small_history();
  // None of the calls asks about this contact, yet its one NULL makes each of them fail, because
  // the contact list is read as a whole.
  b.sql(Store::Contact, "UPDATE contact SET remark = NULL WHERE username = 'wxid_s'");
  ASSERT_TRUE(b.write(dir.path()).ok());
  ProcessOutput r = run_utc(dir.path(), call(1, "search_group", {{"name", "项目"}}) +
                                            call(2, "get_stats", json::object()) +
                                            call(3, "get_stats", {{"talker", "proj@chatroom"}}) +
                                            R"({"jsonrpc":"2.0","id":4,"method":"ping"})" + "\n");
  EXPECT_EQ(r.exit_code, 0);
  // The three tool calls share this cause and differ only in the prefix of the tool that reports
  // it.
  const std::string cause = "数据处理错误: Invalid column type Null at index: 2, name: remark";
  const std::vector<ToolReply> replies = tool_replies(r.out);
  ASSERT_EQ(replies.size(), 4u) << r.out;
  EXPECT_TRUE(replies[0].is_error);
  EXPECT_EQ(replies[0].text, "会话检索失败: " + cause);
  EXPECT_TRUE(replies[1].is_error);
  EXPECT_EQ(replies[1].text, "统计失败: " + cause);
  EXPECT_TRUE(replies[2].is_error);
  EXPECT_EQ(replies[2].text, "统计失败: " + cause);
  // The ping needs no contacts, so its normal reply shows that the server went on after three
  // failed calls.
  EXPECT_EQ(replies[3].text, R"({"id":4,"jsonrpc":"2.0","result":{}})");
}

}  // namespace
}  // namespace morvane
