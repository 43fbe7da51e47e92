// Runs the built server as a process and talks to it over its standard
// input and output: handshake, tool list, tool calls and malformed input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mcp/icon.h"
#include "support/minimal_root.h"
#include "support/server_process.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testsupport::ProcessOutput;
using testsupport::TempDir;

// Compared byte for byte with the server's tools/list reply, so a change to a tool's wording,
// schema or place in the list needs the same change here. Object members stand in name order
// (description, inputSchema, name), while the tools and the enum values keep the order the server
// gives them.
const std::string kToolsListResult =
    R"json({"tools":[)json"
    R"json({"description":"按名称模糊搜索微信会话（群聊/私聊），支持昵称、备注、本机名、拼音与拼音首字母。返回精确 talker ID——调用 get_messages / export_messages / get_stats 前必须先用本工具换算群名。重名会话会全部返回，拿不准时向用户确认。时间（参数与结果）均按 UTC。","inputSchema":{"properties":{"kind":{"description":"会话类型：group=群聊（默认）、private=私聊、all=全部","enum":["group","private","all"],"type":"string"},"name":{"description":"名称关键词（如「产品讨论组」「wangwu」「ww」）","type":"string"}},"required":["name"],"type":"object"},"name":"search_group"},)json"
    R"json({"description":"读取一个会话在指定时间段内的消息，分页返回（页内时间正序；page=1 是范围内最新的一段）。适合抽样浏览与定位；全量分析请改用 export_messages 导出文件后分段阅读，避免撑爆上下文。时间（参数与结果）均按 UTC。","inputSchema":{"properties":{"after":{"description":"around 时：那一秒之后的条数，默认 10，上限 100","type":"integer"},"around":{"description":"读某条消息的上下文（可选）：传 search_messages 命中的 time，返回那一秒的全部消息及其前后各若干条，此时忽略 page/per_page","type":"string"},"before":{"description":"around 时：那一秒之前的条数，默认 10，上限 100","type":"integer"},"end":{"description":"结束时间（可选；纯日期自动取当日 23:59:59）","type":"string"},"kinds":{"description":"只取这些类型的消息（可选，缺省=全部）：text 文本、image 图片、voice 语音、video 视频、file 文件、link_card 链接、quote 引用、call 通话、system 系统消息等","items":{"enum":["text","image","voice","video","sticker","location","quote","merged_forward","file","link_card","call","system","other"],"type":"string"},"type":"array"},"page":{"description":"页码，从 1 开始（默认 1）","type":"integer"},"per_page":{"description":"每页条数，默认 200，上限 500","type":"integer"},"sender":{"description":"按发送者 wxid 过滤（可选，来自消息里的 sender 字段）；「我」=只看本人发的","type":"string"},"start":{"description":"开始时间：2026-01-01 或 2026-01-01 12:30:00（可选）","type":"string"},"talker":{"description":"会话 ID（search_group 返回的 talker，非群名）","type":"string"}},"required":["talker"],"type":"object"},"name":"get_messages"},)json"
    R"json({"description":"跨全部会话的全文搜索。支持复合语法：空格=任一命中（或）、+=同时包含（且）、括号分组，如「项目进度+验收」「会议 排期」。问的是某个群/某个人/某类消息时，用 talker、sender、kinds 缩小范围，比事后翻页筛选准确得多；给了范围时 keyword 可省略（列出范围内全部消息，最新在前）。要看命中前后的对话，把命中的 talker 与 time 传给 get_messages 的 around。时间（参数与结果）均按 UTC。","inputSchema":{"properties":{"end":{"description":"结束时间（可选）","type":"string"},"keyword":{"description":"搜索词或复合表达式（给了 talker/sender/kinds 时可省略）","type":"string"},"kinds":{"description":"只取这些类型的消息（可选，缺省=全部）：text 文本、image 图片、voice 语音、video 视频、file 文件、link_card 链接、quote 引用、call 通话、system 系统消息等","items":{"enum":["text","image","voice","video","sticker","location","quote","merged_forward","file","link_card","call","system","other"],"type":"string"},"type":"array"},"page":{"description":"页码（默认 1）","type":"integer"},"per_page":{"description":"每页条数，默认 50，上限 200","type":"integer"},"sender":{"description":"只搜此人发的消息（可选）：命中里的 sender_wxid；「我」=本人发的","type":"string"},"start":{"description":"开始时间（可选）","type":"string"},"talker":{"description":"只搜这些会话（可选）：search_group 返回的 talker，多个用英文逗号分隔","type":"string"}},"type":"object"},"name":"search_messages"},)json"
    R"json({"description":"把一个会话在时间段内的全部消息导出成本地文件（时间正序），返回文件路径与统计。jsonl 每行一个消息对象（结构化分析用），markdown 按天分组（阅读/总结用）。导出文件在 Morvane 数据目录 export/mcp/ 下，之后可用文件读取方式分段分析，不要一次性读入。时间（参数与结果）均按 UTC。","inputSchema":{"properties":{"end":{"description":"结束时间（可选，缺省=最新）","type":"string"},"format":{"description":"导出格式，默认 jsonl","enum":["jsonl","markdown"],"type":"string"},"kinds":{"description":"只取这些类型的消息（可选，缺省=全部）：text 文本、image 图片、voice 语音、video 视频、file 文件、link_card 链接、quote 引用、call 通话、system 系统消息等","items":{"enum":["text","image","voice","video","sticker","location","quote","merged_forward","file","link_card","call","system","other"],"type":"string"},"type":"array"},"start":{"description":"开始时间（可选，缺省=最早）","type":"string"},"talker":{"description":"会话 ID（search_group 返回的 talker）","type":"string"}},"required":["talker"],"type":"object"},"name":"export_messages"},)json"
    R"json({"description":"统计某个会话（消息总量、时间跨度、按天分布、群成员发言排行）或全局概况。拿到规模后再决定用 get_messages 抽样还是 export_messages 全量导出。时间（参数与结果）均按 UTC。","inputSchema":{"properties":{"end":{"description":"结束时间（可选）","type":"string"},"start":{"description":"开始时间（可选）","type":"string"},"talker":{"description":"会话 ID（可选；缺省=全局统计）","type":"string"}},"type":"object"},"name":"get_stats"})json"
    R"json(]})json";

// The raw string is closed around MORVANE_VERSION, so a new version number needs no edit here. SRC
// marks the place of the icon's data URI, which the test cuts out of the real reply before
// comparing. The protocol version is the one that InitializeThenListTools asks for.
const std::string kInitializeResult =
    R"json({"capabilities":{"completions":{},"prompts":{},"resources":{},"tools":{}},"instructions":"Morvane 微信聊天记录只读访问（本地已同步数据库）。典型流程：search_group 用群名换算出 talker → get_stats 看规模 → 小规模直接 get_messages 分页读，全量分析用 export_messages 导出文件后分段阅读。所有工具只读，导出文件在 Morvane 数据目录 export/mcp/ 下。所有时间（参数与结果）均按 UTC。","protocolVersion":"2024-11-05","serverInfo":{"icons":[{"mime_type":"image/png","sizes":["512x512"],"src":"SRC"}],"name":"morvane-mcp","title":"Morvane 微信备份助手","version":")json" MORVANE_VERSION R"json("}})json";

// The id is null because a line that does not parse yields no id to answer to.
const std::string kParseError = R"({"error":{"code":-32700,"message":"Parse error: 无效的 JSON"},"id":null,"jsonrpc":"2.0"})";

// A server started on a minimal data root.
class Protocol : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the data root is fresh each time and an
  // export folder left by one run cannot affect another.
  void SetUp() override { config_ = testsupport::write_minimal_root(tmp_.path()); }

  // Hands over the whole input at once and returns what the finished process wrote, so tests check
  // the order of replies but not their timing. Line ends are not added: callers write their own,
  // which lets a test leave out the last one.
  ProcessOutput talk(const std::string& input) {
    return testsupport::run_server({"--config", config_.string()}, input);
  }

  // The standard error of a run that logged nothing beyond starting.
  std::string startup_log() const {
    // Zero conversations, because the minimal root holds none. Tests compare this with the whole
    // of standard error, so one extra log line from the server makes them fail.
    return "[MorvaneMcp] v" MORVANE_VERSION "\n[MorvaneMcp] 就绪：0 个会话（身份: <未解析>），导出目录 " +
           (tmp_.path() / "export" / "mcp").string() + "\n";
  }

  // Must live as long as the fixture, since the file that config_ names lies inside it.
  TempDir tmp_;
  fs::path config_;
};

TEST_F(Protocol, InitializeThenListTools) {
  // Three lines go in and two replies are expected: the notification has no id, so nothing may
  // answer it.
  ProcessOutput r = talk(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"inspector","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
      "\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, startup_log());  // an object clientInfo logs nothing
  std::size_t first_end = r.out.find('\n');
  // Has to stop the test on failure: with npos, first_end + 1 would wrap to 0 and the last check
  // would compare the whole output.
  ASSERT_NE(first_end, std::string::npos);
  std::string init = r.out.substr(0, first_end);
  const std::string key = "\"src\":\"";
  // Points just past the quote that opens the value. Base64 text contains no quote, so the next
  // one found closes it.
  std::size_t begin = init.find(key) + key.size();
  std::size_t end = init.find('"', begin);
  std::string src = init.substr(begin, end - begin);
  // Done after src is copied out, because this overwrites it in init. The rest can then be
  // compared as fixed text, and the icon is checked by itself.
  init.replace(begin, end - begin, "SRC");
  EXPECT_EQ(init, R"({"id":0,"jsonrpc":"2.0","result":)" + kInitializeResult + "}");
  EXPECT_EQ(src.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  // The prefix "data:image/png;base64," has 22 characters, and padded base64 takes 4 characters
  // for each started group of 3 bytes. An icon of 4 bytes would give (4 + 2) / 3 = 2 groups, so 22
  // + 8 = 30.
  EXPECT_EQ(src.size(), 22 + 4 * ((icon_png().size() + 2) / 3));
  // Takes everything after the first line, so a stray reply to the notification would show up
  // here.
  EXPECT_EQ(r.out.substr(first_end + 1), R"({"id":1,"jsonrpc":"2.0","result":)" + kToolsListResult + "}\n");
}

TEST_F(Protocol, ClientLineOnStandardError) {
  // Here clientInfo is a plain string, which is logged as it stands, while the object in the test
  // above logs nothing. The request has no jsonrpc member and no line end, and is still answered.
  ProcessOutput r = talk(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":"cli 1.0"}})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, startup_log() + "[MorvaneMcp] 客户端接入: cli 1.0 (协议 2025-06-18)\n");
  // The version asked for comes back, so the reply is not tied to the 2024-11-05 of the first
  // test.
  EXPECT_NE(r.out.find(R"("protocolVersion":"2025-06-18")"), std::string::npos);
}

TEST_F(Protocol, ToolCallsWrapOutcomes) {
  // Each call fails for its own reason: an unknown tool, a talker that is only a space and counts
  // as missing, a time that cannot be parsed, and a page written as 2.0, which is refused although
  // its value is whole.
  ProcessOutput r = talk(
      R"({"id":1,"method":"tools/call","params":{"name":"get_message","arguments":{}}})"
      "\n"
      R"({"id":2,"method":"tools/call","params":{"name":"get_messages","arguments":{"talker":" "}}})"
      "\n"
      R"({"id":3,"method":"tools/call","params":{"name":"search_messages","arguments":{"keyword":"k","start":"yesterday"}}})"
      "\n"
      R"({"id":4,"method":"tools/call","params":{"name":"get_messages","arguments":{"talker":"a","page":2.0}}})"
      "\n");
  EXPECT_EQ(r.exit_code, 0);
  // Failures inside a tool call come back as a result with isError true, not as a JSON-RPC error
  // object, and each keeps the id of its request.
  EXPECT_EQ(r.out,
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"未知工具 \"get_message\"。可用工具：search_group / get_messages / search_messages / export_messages / get_stats","type":"text"}],"isError":true}})"
            "\n"
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"缺少 talker 参数（先调用 search_group 获取）","type":"text"}],"isError":true}})"
            "\n"
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"无法解析时间 \"yesterday\"（支持 2026-01-01、2026-01-01 12:30:00、10 位 Unix 秒）","type":"text"}],"isError":true}})"
            "\n"
            R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"参数 page 必须是正整数","type":"text"}],"isError":true}})"
            "\n");
  // The failed calls leave no trace in the log.
  EXPECT_EQ(r.err, startup_log());
}

TEST_F(Protocol, MalformedLinesAndMethods) {
  // Six lines go in and three replies come out. The blank line, the array and the request whose
  // method is a number are passed over in silence, even though the last of these carries an id.
  ProcessOutput r = talk(
      "{\n"
      "   \r\n"
      "[1,2,3]\n"
      R"({"id":5,"method":7})"
      "\n"
      R"({"id":6,"method":"logging/setLevel"})"
      "\n"
      R"({"id":"a","method":"ping"})"
      "\r\n");
  EXPECT_EQ(r.exit_code, 0);
  // An unknown method is a JSON-RPC error, unlike an unknown tool. The id "a" stays a string, and
  // the carriage return before the last line end does no harm.
  EXPECT_EQ(r.out, kParseError + "\n" +
                       R"({"error":{"code":-32601,"message":"Method not found: logging/setLevel"},"id":6,"jsonrpc":"2.0"})"
                       "\n"
                       R"({"id":"a","jsonrpc":"2.0","result":{}})"
                       "\n");
}

TEST_F(Protocol, HugeAndDeepLines) {
  // Deep enough that a parser or writer that recurses once per level could run out of stack.
  const std::size_t depth = 100000;
  std::string big(30 * 1024 * 1024, 'y');
  // Balanced, so this is valid JSON, unlike the two lines of opening brackets sent before it.
  std::string deep_id = std::string(depth, '[') + std::string(depth, ']');
  // The last short ping shows that the server still reads line by line after the broken, the 30
  // MiB and the deeply nested input.
  ProcessOutput r = talk(std::string(depth, '[') + "\n" + std::string(depth, '{') + "\n" +
                         R"({"id":1,"method":"ping","params":")" + big + "\"}\n" +
                         R"({"method":"ping","id":)" + deep_id + "}\n" + R"({"id":2,"method":"ping"})" + "\n");
  EXPECT_EQ(r.exit_code, 0);
  // The nested id has to come back bracket for bracket, which tests writing at that depth as well
  // as reading.
  EXPECT_EQ(r.out, kParseError + "\n" + kParseError + "\n" + R"({"id":1,"jsonrpc":"2.0","result":{}})" + "\n" +
                       "{\"id\":" + deep_id + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n" +
                       R"({"id":2,"jsonrpc":"2.0","result":{}})" + "\n");
}

TEST_F(Protocol, InvalidUtf8EndsTheLoopNormally) {
  // The byte C0 cannot occur in UTF-8. Such a line gets no parse error, as "{" does, but ends the
  // reading: the ping with id 2 is never answered, yet the exit code is 0 and nothing is logged.
  ProcessOutput r = talk(R"({"id":1,"method":"ping"})" "\n" "\xC0\xAF\n" R"({"id":2,"method":"ping"})" "\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
  EXPECT_EQ(r.err, startup_log());
}

TEST_F(Protocol, LastLineWithoutLineEndIsAnswered) {
  // Input that ends without a line end still counts as a line, and its reply is written with one.
  ProcessOutput r = talk(R"({"id":1,"method":"ping"})" "\n" R"({"id":2,"method":"ping"})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n" R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n");
}

}  // namespace
}  // namespace morvane
