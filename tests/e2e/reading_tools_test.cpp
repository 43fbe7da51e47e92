// Runs the built server on a written history and checks the reading tools
// byte for byte: a page of get_messages, a search, and exports of one chat
// in both formats, around the 1000-message read batch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform.h"
#include "core/timefmt.h"
#include "history/history_writer.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using history::HistoryBuilder;
using nlohmann::json;
using testsupport::ProcessOutput;
using testsupport::TempDir;

// Feeds the server newline-separated JSON requests on standard input, one process per talk() call,
// and compares the tool replies and the exported files with text put together here. The fixture
// writes one history for the suite: a five-message group and a long one-to-one chat. That chat's
// rows come from big_message, which also drives expected_jsonl and expected_markdown, so the
// stored rows and the expected exports change together. Requests built by call() pass through
// talk() to replies(), which files the answers by id. The suite shares one export folder and a
// test counts its files, so a test that exports there has to remove its own.
constexpr std::int64_t kDay0 = 1767225600;  // 2026-01-01 00:00:00 UTC
// One message more than a read batch: exporting everything needs a second batch that holds a
// single row, while starting at index 1 leaves exactly 1000.
constexpr int kBigMessages = 1001;

// Tests look replies up with operator[], so an id that got no answer reads as these defaults: not
// an error, with empty text. Comparing or parsing the text is what shows that an answer came.
struct Reply {
  bool is_error = false;
  std::string text;
};

// The newline ends the request. dump() without an indent writes a line break inside an argument as
// \n, so even a talker such as "a\nb" stays on one input line.
std::string call(int id, const std::string& tool, const json& arguments) {
  return json{{"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}.dump() +
         "\n";
}

// Tool replies by request id.
std::map<int, Reply> replies(const ProcessOutput& out) {
  // Keyed by id so that the tests do not depend on the order of the output lines; if an id came
  // twice, the later reply would stay.
  std::map<int, Reply> by_id;
  std::istringstream lines(out.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Throws on a line that is not JSON, so stray text on standard output fails the test.
    const json reply = json::parse(line);
    // Every object in name order, as the library lays it out.
    EXPECT_EQ(line, reply.dump());
    // A line without tool content, for example a protocol error, is checked for its layout only
    // and gets no entry in the map.
    if (!reply.contains("result") || !reply["result"].contains("content")) continue;
    const Reply r = {reply["result"]["isError"].get<bool>(), reply["result"]["content"][0]["text"].get<std::string>()};
    // The text of a successful reply is itself JSON, indented by two with sorted keys. The text of
    // an error is a plain sentence that would not parse.
    if (!r.is_error) {
      EXPECT_EQ(r.text, json::parse(r.text).dump(2));
    }
    by_id[reply["id"].get<int>()] = r;
  }
  return by_id;
}

// Binary mode keeps "\r\n" and the byte count as they are on disk. A file that cannot be opened
// gives an empty string, which then fails the caller's comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search goes on behind the inserted text, so a replacement may contain what it replaces: with
// "\n" to "\n  ", "a\nb" is changed at position 1 and the search resumes at 4. An empty `from`
// would match for ever and must not be passed.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// One message of the exported one-to-one chat, as the fixture writes it.
struct BigMessage {
  std::int64_t time = 0;
  bool self = false;
  std::string text;  // as stored
  // Serves twice: as the "type" value of the JSONL line, and as the switch by which the fixture
  // picks local_type 34 for "voice" and 3 for "image".
  std::string kind = "text";
  bool recalled = false;
};

// Depends on the index alone, so the fixture and the expected exports get the same message without
// sharing a list. Steps of five hours put four or five messages on each full day, and index 1000
// falls 5000 hours after kDay0, on 2026-07-28 at 08:00 UTC.
BigMessage big_message(int i) {
  BigMessage m;
  m.time = kDay0 + static_cast<std::int64_t>(i) * 5 * 3600;
  // Index 500 is the owner's too, since 500 = 71 * 7 + 3. The other special ones, 600, 700 and
  // 800, leave 5, 0 and 2 and come from the contact.
  m.self = i % 7 == 3;
  m.text = "消息 " + std::to_string(i);
  // Has a line break inside and one at the end: the exports keep the first and drop the second, as
  // rendered() expects.
  if (i == 500) m.text = "多行\r\n文本\r\n";
  if (i == 600) m.recalled = true;
  if (i == 700) m.kind = "voice";
  if (i == 800) m.kind = "image";
  return m;
}

// The content as an export shows it. For voice and image the label replaces the stored text, so
// "消息 700" must not appear anywhere. The transcript is stored as "你好\n" and expected without its
// line break.
std::string rendered(const BigMessage& m) {
  std::string text = m.recalled ? "[已撤回] " : "";
  if (m.kind == "voice") return text + "[语音] 转写：你好";
  if (m.kind == "image") return text + "[图片]";
  return text + (m.text == "多行\r\n文本\r\n" ? "多行\r\n文本" : m.text);
}

// The owner is always "我"; the other name has to match the nick_name that the fixture gives
// wxid_big.
std::string sender(const BigMessage& m) { return m.self ? "我" : "大客户"; }

// Both ends are included. The line is assembled by hand instead of with the JSON library, so the
// key order is spelled out: content, media_file, self, sender, time, transcript, type. The two
// optional keys therefore have to be added at their alphabetical place.
std::string expected_jsonl(int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) {
    const BigMessage m = big_message(i);
    // Line breaks are the only characters in these texts that JSON has to escape; a quote or
    // backslash added to big_message would need its own replacement here.
    std::string content = replace_all(replace_all(rendered(m), "\r", "\\r"), "\n", "\\n");
    out += R"({"content":")" + content + "\"";
    if (m.kind == "image") out += R"(,"media_file":"img/800.jpg")";
    out += std::string(R"(,"self":)") + (m.self ? "true" : "false");
    out += R"(,"sender":")" + sender(m) + R"(","time":")" + format_datetime(m.time) + "\"";
    if (m.kind == "voice") out += R"(,"transcript":"你好")";
    out += R"(,"type":")" + m.kind + "\"}\n";
  }
  return out;
}

// Both ends are included, so 0 to 1000 counts 1001 messages. The export time cannot be known
// beforehand; the caller reads it from the file and passes it in.
std::string expected_markdown(int first, int last, const std::string& range, const std::string& exported_at) {
  std::string out = "# 微信聊天记录导出：大客户\n- 会话 ID：wxid_big\n- 时间范围：" + range + "\n- 消息数：" +
                    std::to_string(last - first + 1) + "\n- 导出时间：" + exported_at + "\n\n";
  // Starts empty so that the first message opens a heading. The header ends with one blank line
  // and each heading brings another before it, which leaves two above the first day.
  std::string day;
  for (int i = first; i <= last; ++i) {
    const BigMessage m = big_message(i);
    if (format_day_heading(m.time) != day) {
      day = format_day_heading(m.time);
      out += "\n## " + day + "\n";
    }
    // A carriage return is dropped and a line break is followed by two spaces, which keeps the
    // rest of the text inside the list item. Message 500, sent at 04:00 UTC, becomes "- [04:00:00]
    // 我：多行" and then "  文本".
    out += "- [" + format_clock(m.time) + "] " + sender(m) + "：" +
           replace_all(replace_all(rendered(m), "\r", ""), "\n", "\n  ") + "\n";
  }
  return out;
}

// Page 1 with three per page over five messages: the newest three, oldest of them first, and
// has_more because two are left. The first one is at kDay0 + 30700, which is 08:31:40. A bare date
// as the end covers that day up to 23:59:59.
const char kSmallPage[] = R"json({
  "has_more": true,
  "messages": [
    {
      "content": "[语音] 转写：你好",
      "self": false,
      "sender": "张三",
      "time": "2026-01-01 08:31:40",
      "transcript": "你好",
      "type": "voice"
    },
    {
      "content": "[图片]",
      "media_file": "img/1.jpg",
      "self": false,
      "sender": "wxid_b",
      "time": "2026-01-02 00:01:00",
      "type": "image"
    },
    {
      "content": "[已撤回] 说错了",
      "self": false,
      "sender": "张三",
      "time": "2026-01-02 00:02:00",
      "type": "text"
    }
  ],
  "order": "页内按时间正序；page=1 为范围内最新一段，页码增大则更早",
  "page": 1,
  "per_page": 3,
  "range": {
    "end": "2026-01-02 23:59:59",
    "start": "2026-01-01 00:00:00"
  },
  "returned": 3,
  "session": "小群",
  "talker": "small@chatroom",
  "total": 5
})json";

// The remaining two of the five, so has_more is false. The request had no start or end, hence the
// two nulls. Unlike the Markdown export, the content keeps its "\r\n".
const char kSecondPage[] = R"json({
  "has_more": false,
  "messages": [
    {
      "content": "早上好",
      "self": false,
      "sender": "张三",
      "time": "2026-01-01 08:30:00",
      "type": "text"
    },
    {
      "content": "第一行\r\n第二行",
      "self": true,
      "sender": "我",
      "time": "2026-01-01 08:31:05",
      "type": "text"
    }
  ],
  "order": "页内按时间正序；page=1 为范围内最新一段，页码增大则更早",
  "page": 2,
  "per_page": 3,
  "range": {
    "end": null,
    "start": null
  },
  "returned": 2,
  "session": "小群",
  "talker": "small@chatroom",
  "total": 5
})json";

// Hits come newest first, the reverse of the order inside a page of get_messages. A message need
// not hold all the terms: "早上好" has only "好". The voice message is no hit although its transcript
// contains "好", and the recalled one appears without the "[已撤回]" mark.
const char kSearch[] = R"json({
  "has_more": false,
  "keyword": "好 说错+了",
  "page": 1,
  "per_page": 5,
  "results": [
    {
      "content": "说错了",
      "sender_wxid": "wxid_a",
      "session": "小群",
      "talker": "small@chatroom",
      "time": "2026-01-02 00:02:00",
      "type": "text"
    },
    {
      "content": "早上好",
      "sender_wxid": "wxid_a",
      "session": "小群",
      "talker": "small@chatroom",
      "time": "2026-01-01 08:30:00",
      "type": "text"
    }
  ],
  "returned": 2,
  "terms": [
    "说错",
    "了",
    "好"
  ],
  "total": 2
})json";

// The reply to an export for a talker that has no messages: a success with a note and no "file"
// key. With no contact to take a name from, the session is the id itself.
const char kNothing[] = R"json({
  "messages": 0,
  "note": "该时间段内没有已同步的消息（数据库只含 Morvane 主程序同步过的数据）",
  "session": "wxid_nobody",
  "talker": "wxid_nobody"
})json";

// The history is written once for the suite because the tests only read it, while every talk()
// starts a new server. What passes from one test to another is therefore just what lies on disk
// below root_.
class ReadingTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    HistoryBuilder b;
    b.contact({.username = "wxid_a", .nick_name = "张三"});
    b.contact({.username = "wxid_big", .nick_name = "大客户"});
    b.contact({.username = "small@chatroom", .nick_name = "小群", .local_type = 2});
    const std::string room = "small@chatroom";
    // The five group messages lie on both sides of midnight: three on 2026-01-01 and, from kDay0 +
    // 86460 (00:01:00), two on the next day. The range and heading checks rely on that split.
    b.message({.talker = room, .create_time = kDay0 + 30600, .content = "早上好", .sender = "wxid_a"});
    b.message({.talker = room, .create_time = kDay0 + 30665, .content = "第一行\r\n第二行", .self = true});
    b.message({.talker = room, .create_time = kDay0 + 30700, .content = "<msg><voicemsg length=\"2000\"/></msg>",
               .local_type = 34, .sender = "wxid_a", .server_id = 5001});
    // Belongs to the voice message through the talker and server_id 5001. The spaces around the
    // text are there to be trimmed; the replies show "你好".
    b.transcript({.talker = room, .server_id = 5001, .text = " 你好 "});
    // wxid_b has no contact row, so the replies fall back to the id as the sender's name.
    b.message({.talker = room, .create_time = kDay0 + 86460, .content = "<msg><img/></msg>", .local_type = 3,
               .sender = "wxid_b", .media_file = "img/1.jpg"});
    b.message({.talker = room, .create_time = kDay0 + 86520, .content = "说错了", .sender = "wxid_a",
               .recalled = true});
    for (int i = 0; i < kBigMessages; ++i) {
      const BigMessage m = big_message(i);
      history::Message row{.talker = "wxid_big", .create_time = m.time, .content = m.text, .self = m.self,
                           .recalled = m.recalled};
      // The stored content stays the plain "消息 700" or "消息 800" text, so the exported label can
      // only come from the type and the transcript.
      if (m.kind == "voice") {
        row.local_type = 34;
        row.server_id = 9700;
      }
      if (m.kind == "image") {
        row.local_type = 3;
        row.media_file = "img/800.jpg";
      }
      b.message(row);
    }
    b.transcript({.talker = "wxid_big", .server_id = 9700, .text = "你好\n"});
    // Also leaves the config.json in the root that talk() hands to the server by default.
    ASSERT_TRUE(b.write(root_->path()).ok());
  }

  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  // The server leaves with 0 when its input ends, also when a tool reported an error, so the exit
  // code is checked for every conversation. The check does not stop the test, and the replies are
  // still parsed.
  static std::map<int, Reply> talk(const std::string& input, const fs::path& config) {
    ProcessOutput out = testsupport::run_server({"--config", config.string()}, input);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return replies(out);
  }

  static std::map<int, Reply> talk(const std::string& input) { return talk(input, root_->path() / "config.json"); }

  static fs::path export_dir() { return root_->path() / "export" / "mcp"; }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, so the helpers
  // that use it may run only between the two.
  static TempDir* root_;
};

TempDir* ReadingTools::root_ = nullptr;

TEST_F(ReadingTools, GetMessagesPages) {
  // The talker of the first request has spaces around it; the expected reply names it without
  // them.
  auto r = talk(call(1, "get_messages", {{"talker", " small@chatroom "}, {"per_page", 3}, {"start", "2026-01-01"},
                                         {"end", "2026-01-02"}}) +
                call(2, "get_messages", {{"talker", "small@chatroom"}, {"per_page", 3}, {"page", 2}}) +
                call(3, "get_messages", {{"talker", "small@chatroom"}, {"sender", "wxid_a"}}) +
                call(4, "get_messages", {{"talker", "small@chatroom"}, {"page", 9}}));
  EXPECT_FALSE(r[1].is_error);
  EXPECT_EQ(r[1].text, kSmallPage);
  EXPECT_EQ(r[2].text, kSecondPage);
  const json by_sender = json::parse(r[3].text);
  EXPECT_EQ(by_sender["total"], 3);  // the owner's and wxid_b's messages are left out
  // Page 9 lies beyond five messages whatever the default page size is. That is an empty success,
  // and the total still counts the whole range.
  const json past = json::parse(r[4].text);
  EXPECT_EQ(past["messages"], json::array());
  EXPECT_EQ(past["returned"], 0);
  EXPECT_EQ(past["has_more"], false);
  EXPECT_EQ(past["total"], 5);
}

TEST_F(ReadingTools, SearchMessages) {
  // The second keyword yields no term at all. The third holds ten thousand brackets followed by %,
  // _, a backslash and both quotes: it must neither fail nor act as a wildcard, which would match
  // stored messages.
  auto r = talk(call(1, "search_messages", {{"keyword", "好 说错+了"}, {"per_page", 5}}) +
                call(2, "search_messages", {{"keyword", ")"}}) +
                call(3, "search_messages", {{"keyword", std::string(10000, '(') + "%_\\'\""}}));
  EXPECT_FALSE(r[1].is_error);
  EXPECT_EQ(r[1].text, kSearch);
  // No per_page was sent, so this also fixes the default of 50.
  EXPECT_EQ(r[2].text, R"json({
  "has_more": false,
  "keyword": ")",
  "page": 1,
  "per_page": 50,
  "results": [],
  "returned": 0,
  "terms": [],
  "total": 0
})json");
  EXPECT_FALSE(r[3].is_error);
  EXPECT_EQ(json::parse(r[3].text)["total"], 0);
}

// Under mcp_time_zone every time that replies, files and arguments carry is
// that clock's, and each reply names it; a time copied from a reply and
// passed back names the same second.
TEST_F(ReadingTools, TimesOnTheUsersClock) {
  // The changed configuration goes to a directory of its own, which leaves the shared config.json
  // as the other tests need it. The server still reads from and exports to the shared root.
  TempDir dir;
  json config = json::parse(read_file(root_->path() / "config.json"));
  config["mcp_time_zone"] = "+08:00";
  const fs::path file = dir.path() / "config.json";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // server starts.
  std::ofstream(file, std::ios::binary) << config.dump();
  auto r = talk(call(1, "get_messages", {{"talker", "small@chatroom"}, {"start", "2026-01-01"}, {"end", "2026-01-01"}}) +
                    call(2, "get_messages", {{"talker", "small@chatroom"}, {"around", "2026-01-01 16:30:00"},
                                             {"before", 0}, {"after", 0}}) +
                    call(3, "export_messages", {{"talker", "small@chatroom"}, {"format", "markdown"}}),
                file);
  const json page = json::parse(r[1].text);
  // 2026-01-01 in UTC+08:00 ends at 15:59:59 UTC: the three messages of that morning, not the next day's.
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["messages"][0]["time"], "2026-01-01 16:30:00");
  EXPECT_EQ(page["range"], json({{"end", "2026-01-01 23:59:59"}, {"start", "2026-01-01 00:00:00"}}));
  EXPECT_EQ(page["time_zone"], "UTC+08:00");
  // 16:30:00 at +08:00 is 08:30:00 UTC, kDay0 + 30600, the second of the first message. With
  // before and after at 0, only what lies on that second comes back.
  const json window = json::parse(r[2].text);
  EXPECT_EQ(window["at_point"], 1);
  EXPECT_EQ(window["messages"][0]["content"], "早上好");
  const json exported = json::parse(r[3].text);
  EXPECT_EQ(exported["time_zone"], "UTC+08:00");
  // Only the file name is taken from the reply, so the removal below can touch nothing outside the
  // shared export folder.
  const fs::path exported_file = export_dir() / fs::path(exported["file"].get<std::string>()).filename();
  const std::string markdown = read_file(exported_file);
  fs::remove(exported_file);  // the other tests count the files of the shared export folder
  EXPECT_NE(markdown.find("- 时区：UTC+08:00\n"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("## 2026-01-01 星期四\n- [16:30:00] 张三：早上好\n"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("## 2026-01-02 星期五\n- [08:01:00] "), std::string::npos) << markdown;

  // A clock that cannot be read stops the start, naming the setting.
  config["mcp_time_zone"] = "Asia/Shanghai";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << config.dump();
  ProcessOutput bad = testsupport::run_server({"--config", file.string()}, "");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("mcp_time_zone 设置有误: 时区 \"Asia/Shanghai\" 无效"), std::string::npos) << bad.err;
  // The option wins over the file.
  ProcessOutput fixed = testsupport::run_server({"--config", file.string(), "--time-zone", "-05:00"},
                                                call(1, "search_group", {{"name", "小群"}}));
  EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
  EXPECT_NE(fixed.out.find("UTC-05:00"), std::string::npos) << fixed.out;
}

// The file name's local stamp and the Markdown export time are the only bytes
// that depend on the clock; they are checked for shape and then set aside.
TEST_F(ReadingTools, ExportsAroundOneReadBatch) {
  // The four cases cross the two formats with the two starts; the id is used both for the request
  // and to find its reply.
  struct Case {
    int id;
    bool markdown;
    bool from_second;  // start at the second message: 1000 messages, else all 1001
  };
  const Case cases[] = {{1, false, false}, {2, true, false}, {3, false, true}, {4, true, true}};
  // The start is inclusive to the second: message 1 is at kDay0 + 18000, 05:00:00, so this leaves
  // out message 0 and nothing else.
  const std::string second_time = format_datetime(big_message(1).time);
  std::string input;
  for (const Case& c : cases) {
    json args = {{"talker", "wxid_big"}};
    if (c.markdown) args["format"] = "markdown";
    if (c.from_second) args["start"] = second_time;
    input += call(c.id, "export_messages", args);
  }
  input += call(5, "export_messages", {{"talker", "wxid_nobody"}, {"format", "markdown"}});
  // The last message is from July 2026, so this range is empty although the talker exists.
  input += call(6, "export_messages", {{"talker", "wxid_big"}, {"start", "2030-01-01"}});
  auto r = talk(input);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Stops here on an error, because its text is a sentence that the next line could not parse.
    ASSERT_FALSE(r[c.id].is_error) << r[c.id].text;
    const json result = json::parse(r[c.id].text);
    const std::string file = result["file"];
    // The name holds only the date of the start, not its time, and the words "begin" and "now"
    // stand for an open end.
    const std::string prefix = export_dir().string() + platform::path_separator() + "wxid_big_" + (c.from_second ? "2026-01-01" : "begin") + "_now_";
    const std::string extension = c.markdown ? ".md" : ".jsonl";
    ASSERT_EQ(file.rfind(prefix, 0), 0u) << file;
    // Whatever stands between prefix and extension. If the name were too short, the unsigned
    // length would wrap, substr would take the rest, and the extension check below would fail
    // without an exception.
    const std::string stamp = file.substr(prefix.size(), file.size() - prefix.size() - extension.size());
    EXPECT_EQ(file.substr(prefix.size() + stamp.size()), extension);
    // Eight digits, an underscore and six digits: 8 + 1 + 6 = 15.
    ASSERT_EQ(stamp.size(), 15u);
    EXPECT_EQ(stamp.find_first_not_of("0123456789_"), std::string::npos);
    EXPECT_EQ(stamp[8], '_');

    const int first = c.from_second ? 1 : 0;
    std::string bytes = read_file(file);
    std::string expected;
    if (c.markdown) {
      const std::string key = "- 导出时间：";
      const std::size_t at = bytes.find(key);
      ASSERT_NE(at, std::string::npos);
      // A time such as "2026-01-01 00:00:00" has 19 characters. substr may return fewer at the end
      // of the file, hence the size check; the line break after it shows that nothing else
      // follows.
      const std::string exported_at = bytes.substr(at + key.size(), 19);
      EXPECT_EQ(exported_at.size(), 19u);
      EXPECT_EQ(bytes.substr(at + key.size() + 19, 1), "\n");
      expected = expected_markdown(first, kBigMessages - 1, (c.from_second ? second_time : "最早") + " ~ 最新",
                                   exported_at);
    } else {
      expected = expected_jsonl(first, kBigMessages - 1);
    }
    // Compared as a bool so that a failure names the case instead of printing two texts of a
    // thousand messages.
    EXPECT_TRUE(bytes == expected) << "export " << c.id << " differs";

    const int count = kBigMessages - first;
    // Spelled out to the byte, with the size taken from the expected text and not from the file.
    // The path goes through the JSON library because a Windows path has backslashes to escape.
    const std::string expected_result =
        "{\n"
        "  \"bytes\": " + std::to_string(expected.size()) + ",\n"
        "  \"expected_total\": " + std::to_string(count) + ",\n"
        "  \"file\": " + json(prefix + stamp + extension).dump() + ",\n"
        "  \"format\": \"" + (c.markdown ? "markdown" : "jsonl") + "\",\n"
        "  \"messages\": " + std::to_string(count) + ",\n"
        "  \"note\": \"文件按时间正序。jsonl 每行一个独立 JSON 对象；markdown 按天分组。分析大文件时请分段读取（如每次 500~2000 行），不要一次性载入全部内容。\",\n"
        "  \"range\": {\n"
        "    \"end\": null,\n"
        "    \"start\": " + (c.from_second ? "\"" + second_time + "\"" : std::string("null")) + "\n"
        "  },\n"
        "  \"session\": \"大客户\",\n"
        "  \"talker\": \"wxid_big\"\n"
        "}";
    EXPECT_EQ(r[c.id].text, expected_result);
  }

  EXPECT_FALSE(r[5].is_error);
  EXPECT_EQ(r[5].text, kNothing);
  EXPECT_EQ(json::parse(r[6].text)["messages"], 0);
  // Nothing to export writes no file.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(export_dir())) {
    EXPECT_EQ(entry.path().filename().string().rfind("wxid_big_", 0), 0u) << entry.path();
    ++files;
  }
  // One file per case: names that share a prefix differ in their extension, so exports made in the
  // same second do not overwrite each other.
  EXPECT_EQ(files, 4);
}

// Whatever the talker holds, the export lands in the export directory.
TEST_F(ReadingTools, HostileTalkersStayInTheExportDirectory) {
  // Has its own root, so these exports do not change the file count in the suite's folder.
  TempDir root;
  HistoryBuilder b;
  // Parent steps with either separator, a drive, an absolute path, a bare ".." and control
  // characters.
  const std::vector<std::string> talkers = {"../../escape", "..\\..\\escape", "C:\\escape", "/tmp/escape",
                                            "..", "a\nb\x01"};
  for (const std::string& t : talkers) b.message({.talker = t, .create_time = kDay0, .content = "x"});
  ASSERT_TRUE(b.write(root.path()).ok());
  std::string input;
  for (std::size_t i = 0; i < talkers.size(); ++i) {
    input += call(static_cast<int>(i + 1), "export_messages", {{"talker", talkers[i]}});
  }
  auto r = talk(input, root.path() / "config.json");
  const fs::path dir = root.path() / "export" / "mcp";
  for (std::size_t i = 0; i < talkers.size(); ++i) {
    ASSERT_FALSE(r[static_cast<int>(i + 1)].is_error) << r[static_cast<int>(i + 1)].text;
    const fs::path file = json::parse(r[static_cast<int>(i + 1)].text)["file"].get<std::string>();
    // A separator left in the file name would make the parent a deeper or a different directory.
    EXPECT_EQ(file.parent_path(), dir) << file;
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
  std::vector<std::string> names;
  // Looks for files that landed elsewhere: from export/mcp, "../../escape" leads to the root
  // itself, which this walk covers.
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    if (entry.is_regular_file() && entry.path().parent_path() != dir &&
        entry.path().filename().string().find("escape") != std::string::npos) {
      names.push_back(entry.path().string());
    }
  }
  EXPECT_EQ(names, std::vector<std::string>{});
}

TEST_F(ReadingTools, UnwritableExportDirectoryIsAToolError) {
#ifdef _WIN32
  GTEST_SKIP() << "needs /proc";
#endif
  if (!fs::is_directory("/proc/self")) GTEST_SKIP() << "needs /proc";
  TempDir root;
  HistoryBuilder b;
  b.message({.talker = "wxid_f", .create_time = kDay0, .content = "x"});
  ASSERT_TRUE(b.write(root.path()).ok());
  // Not even the superuser can create files in /proc.
  fs::create_directories(root.path() / "export");
  // The link leads to an existing directory, so the server's own check at startup passes and the
  // failure comes only when the export creates its file.
  fs::create_directory_symlink("/proc", root.path() / "export" / "mcp");
  auto r = talk(call(1, "export_messages", {{"talker", "wxid_f"}}) + R"({"id":2,"method":"ping"})" "\n" +
                    call(3, "get_messages", {{"talker", "wxid_f"}}),
                root.path() / "config.json");
  ASSERT_TRUE(r[1].is_error);
  // The time stamp between head and tail is not known, so the two ends of the message are compared
  // separately.
  const std::string head = "创建导出文件失败（" + (root.path() / "export" / "mcp").string() + "/wxid_f_begin_now_";
  EXPECT_EQ(r[1].text.rfind(head, 0), 0u) << r[1].text;
  const std::string tail = ".jsonl）: No such file or directory";
  // Keeps the subtraction on the next line from wrapping below zero.
  ASSERT_GE(r[1].text.size(), head.size() + tail.size());
  EXPECT_EQ(r[1].text.substr(r[1].text.size() - tail.size()), tail);
  EXPECT_FALSE(r[3].is_error);  // the server is still answering
}

}  // namespace
}  // namespace morvane
