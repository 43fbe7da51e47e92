#include "mcp/server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "history/history_writer.h"
#include "mcp/catalogue.h"
#include "mcp/icon.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using nlohmann::json;

// Spliced unescaped into expected JSON, both for initialize and for server/discover, so the text
// must stay free of quotes, backslashes and control characters or be written in escaped form.
const std::string kInstructions =
    "Morvane 微信聊天记录只读访问（本地已同步数据库）。典型流程：search_group 用群名换算出 talker → get_stats 看规模 → "
    "小规模直接 get_messages 分页读，全量分析用 export_messages 导出文件后分段阅读。所有工具只读，导出文件在 Morvane "
    "数据目录 export/mcp/ 下。所有时间（参数与结果）均按 UTC。";

// Already escaped for use inside a JSON string: the literal yields \"\" in the text, which a
// client decodes to two quotes around an empty name. It is the answer when tools/call has no
// usable name: params missing, params not an object, or a name that is not a string.
const std::string kUnknownEmptyTool =
    "未知工具 \\\"\\\"。可用工具：search_group / get_messages / search_messages / export_messages / get_stats";

// The initialize reply with the icon's src replaced by "SRC"; the icon names
// its type "mimeType" from 2025-11-25 on.
std::string initialize_reply(const std::string& id, const std::string& protocol) {
  const std::string mime = protocol >= "2025-11-25" ? "mimeType" : "mime_type";
  return "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"completions\":{},\"prompts\":{},\"resources\":{},\"tools\":{}},\"instructions\":\"" +
         kInstructions + "\",\"protocolVersion\":\"" + protocol + "\",\"serverInfo\":{\"icons\":[{\"" + mime +
         "\":\"image/png\",\"sizes\":[\"512x512\"],\"src\":\"SRC\"}],"
         "\"name\":\"morvane-mcp\",\"title\":\"Morvane 微信备份助手\",\"version\":\"" MORVANE_VERSION "\"}}}";
}

// Replaces the value of the first "src" member by SRC and returns the value.
std::string cut_src(std::string& reply) {
  const std::string key = "\"src\":\"";
  std::size_t at = reply.find(key);
  // Without a "src" member the reply stays untouched and the result is empty; a later comparison
  // with text that holds "SRC" then fails instead of passing unnoticed.
  if (at == std::string::npos) return {};
  std::size_t begin = at + key.size();
  // The value is taken to end at the next quote, which holds for values without escaped quotes.
  std::size_t end = reply.find('"', begin);
  std::string src = reply.substr(begin, end - begin);
  reply.replace(begin, end - begin, "SRC");
  return src;
}

// The context names a directory that is not expected to exist, so cases run through this fixture
// must be answerable before any history is read. Tool calls here therefore stop at an unknown tool
// name or a missing talker; a test that needs real messages builds its own context.
class LineHandler : public ::testing::Test {
 protected:
  // Passes no session, so no test may rely on an earlier initialize made through this helper;
  // tests of session state call the three-argument overload themselves.
  std::optional<std::string> handle(const std::string& line) { return handle_line(line, ctx_); }
  McpContext ctx_{"/nonexistent/database/decrypted"};
};

TEST_F(LineHandler, RepliesByteForByte) {
  struct Case {
    std::string line;
    std::optional<std::string> reply;
  } cases[] = {
      {"{", R"({"error":{"code":-32700,"message":"Parse error: 无效的 JSON"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping"} x)", R"({"error":{"code":-32700,"message":"Parse error: 无效的 JSON"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1} {"id":2})", R"({"error":{"code":-32700,"message":"Parse error: 无效的 JSON"},"id":null,"jsonrpc":"2.0"})"},
      {R"({'id':1})", R"({"error":{"code":-32700,"message":"Parse error: 无效的 JSON"},"id":null,"jsonrpc":"2.0"})"},
      {"\xEF\xBB\xBF{\"id\":1,\"method\":\"ping\"}",
       R"({"error":{"code":-32700,"message":"Parse error: 无效的 JSON"},"id":null,"jsonrpc":"2.0"})"},
      {std::string(R"({"id":1,"method":"ping"})") + '\0' + "x",
       R"({"error":{"code":-32700,"message":"Parse error: 无效的 JSON"},"id":null,"jsonrpc":"2.0"})"},
      {std::string(R"({"id":1,"method":"ping"})") + '\0',
       R"({"error":{"code":-32700,"message":"Parse error: 无效的 JSON"},"id":null,"jsonrpc":"2.0"})"},
      {"[1,2]", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
      {R"("ping")", std::nullopt},
      {R"({"id":1,"method":5})", std::nullopt},
      {R"({"id":1,"method":""})", std::nullopt},
      {R"({"id":1,"method":null})", std::nullopt},
      {R"({"id":1})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"method":"ping"})", std::nullopt},
      {R"({"method":"tools/call","params":{"name":"get_stats"}})", std::nullopt},
      {R"({"id":7,"method":"sampling/createMessage"})",
       R"({"error":{"code":-32601,"message":"Method not found: sampling/createMessage"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"Ping"})", R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping","jsonrpc":"1.0"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1.5,"method":"ping","params":[1]})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping","id":{"z":[1,{}],"a":"\u00e9\n"}})",
       "{\"id\":{\"a\":\"é\\n\",\"z\":[1,{}]},\"jsonrpc\":\"2.0\",\"result\":{}}"},
      {R"({"id":3,"method":"tools/call"})",
       "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"" + kUnknownEmptyTool +
           "\",\"type\":\"text\"}],\"isError\":true}}"},
      {R"({"id":3,"method":"tools/call","params":{"name":5,"arguments":{"talker":"a"}}})",
       "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"" + kUnknownEmptyTool +
           "\",\"type\":\"text\"}],\"isError\":true}}"},
      {R"({"id":3,"method":"tools/call","params":"get_messages"})",
       "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"" + kUnknownEmptyTool +
           "\",\"type\":\"text\"}],\"isError\":true}}"},
      {R"({"id":4,"method":"tools/call","params":{"name":"get_messages"}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"缺少 talker 参数（先调用 search_group 获取）","type":"text"}],"isError":true}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"get_messages","arguments":null}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"缺少 talker 参数（先调用 search_group 获取）","type":"text"}],"isError":true}})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"Get_Messages","arguments":{"talker":"a"}}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"未知工具 \"Get_Messages\"。可用工具：search_group / get_messages / search_messages / export_messages / get_stats","type":"text"}],"isError":true}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(handle(c.line), c.reply) << c.line;
}

// The requested version when the server speaks it in a handshake, else the
// latest handshake version; 2024-11-05 when no string was sent.
TEST_F(LineHandler, InitializeNegotiatesTheVersion) {
  // A missing or non-string version falls back to the oldest, but a string that is not a handshake
  // version gets the newest, even when it is empty or an earlier date: "2025-03-26" yields
  // "2025-11-25". "2026-07-28" does too, since that version has no handshake.
  struct Case {
    std::string params;  // empty: no params member
    std::string protocol;
  } cases[] = {
      {"", "2024-11-05"},
      {R"("params":null)", "2024-11-05"},
      {R"("params":[])", "2024-11-05"},
      {R"("params":{})", "2024-11-05"},
      {R"("params":{"protocolVersion":20241105})", "2024-11-05"},
      {R"("params":{"protocolVersion":null})", "2024-11-05"},
      {R"("params":{"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"("params":{"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"("params":{"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"("params":{"protocolVersion":"2025-03-26"})", "2025-11-25"},
      {R"("params":{"protocolVersion":"2026-07-28"})", "2025-11-25"},
      {R"("params":{"protocolVersion":"2099-01-01"})", "2025-11-25"},
      {R"("params":{"protocolVersion":""})", "2025-11-25"},
  };
  for (const Case& c : cases) {
    // The comma belongs to the optional member, so empty params give
    // {"id":1,"method":"initialize"} and others give ...,"params":{}}.
    std::string line = R"({"id":1,"method":"initialize")" + (c.params.empty() ? "" : "," + c.params) + "}";
    std::optional<std::string> reply = handle(line);
    // Has to stop the test, because the next line dereferences the optional.
    ASSERT_TRUE(reply) << line;
    // Changes the reply in place, so it must come before the comparison with the text that holds
    // "SRC"; the value cut out is checked on its own afterwards.
    std::string src = cut_src(*reply);
    EXPECT_EQ(*reply, initialize_reply("1", c.protocol)) << line;
    EXPECT_EQ(src, icon_data_uri());
  }
}

TEST_F(LineHandler, InitializeLogsOnlyAStringClientInfo) {
  // The log shows the negotiated version, not the requested one: a client asking for "2025-03-26"
  // is logged with 2025-11-25. An object, a number or an empty string as clientInfo logs nothing,
  // yet the request is still answered.
  struct Case {
    std::string params;
    std::string log;
  } cases[] = {
      {R"({"protocolVersion":"2025-03-26","clientInfo":"claude-desktop"})",
       "[MorvaneMcp] 客户端接入: claude-desktop (协议 2025-11-25)\n"},
      {R"({"clientInfo":"某客户端"})", "[MorvaneMcp] 客户端接入: 某客户端 (协议 2024-11-05)\n"},
      {R"({"protocolVersion":7,"clientInfo":"c"})", "[MorvaneMcp] 客户端接入: c (协议 2024-11-05)\n"},
      {R"({"clientInfo":""})", ""},
      {R"({"clientInfo":{"name":"claude","version":"1"}})", ""},
      {R"({"clientInfo":42})", ""},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    std::optional<std::string> reply = handle(R"({"id":1,"method":"initialize","params":)" + c.params + "}");
    // Also ends the capture. GoogleTest allows one stderr capture at a time, so each CaptureStderr
    // needs this call before the next round starts.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log) << c.params;
    EXPECT_TRUE(reply);
  }
  // Without an id, initialize is a notification: no reply, no log line.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(handle(R"({"method":"initialize","params":{"clientInfo":"x"}})"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LineHandler, ToolsListHasTheCatalogue) {
  // The cursor is sent to show that it has no effect: the complete list comes back.
  std::optional<std::string> reply = handle(R"({"id":2,"method":"tools/list","params":{"cursor":"x"}})");
  ASSERT_TRUE(reply);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // looks at the raw text because parsing would lose the order of the members.
  ASSERT_EQ(reply->rfind(R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"description":")", 0), 0u);
  json parsed = json::parse(*reply);
  json result = parsed["result"];
  EXPECT_EQ(result.size(), 1u);  // no paging member
  std::vector<std::string> names;
  for (const json& t : result["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"search_group", "get_messages", "search_messages", "export_messages",
                                             "get_stats"}));
}

// tools/list in each handshake version: titles and annotations from
// 2025-06-18 on, the catalogue of 2024-11-05 unchanged before.
TEST_F(LineHandler, ToolsListFollowsTheSessionVersion) {
  // Shared by all calls below, so each handshake replaces the version left by the one before and
  // the order of the checks matters.
  McpSession session;
  // An empty version skips the handshake and lists the tools for whatever state the session is in.
  // The first check uses this before any initialize, the last one to see that the state has
  // survived.
  auto tools_in = [&](const std::string& version) {
    if (!version.empty()) {
      EXPECT_TRUE(handle_line(R"({"id":1,"method":"initialize","params":{"protocolVersion":")" + version + R"("}})",
                              ctx_, session));
    }
    std::optional<std::string> reply = handle_line(R"({"id":2,"method":"tools/list"})", ctx_, session);
    EXPECT_TRUE(reply);
    // The lambda returns a value, so ASSERT_TRUE cannot be used in it; the fallback "{}" keeps a
    // missing reply from being dereferenced and gives a null list that fails the caller's
    // comparison. The plain auto return type copies the array out of the temporary document.
    return json::parse(reply.value_or("{}"))["result"]["tools"];
  };
  EXPECT_EQ(tools_in(""), tool_catalogue());
  EXPECT_EQ(tools_in("2024-11-05"), tool_catalogue());
  // "2025-03-26" is no handshake version here and negotiates to 2025-11-25, so it must give the
  // same list as that one.
  for (const std::string version : {"2025-06-18", "2025-11-25", "2025-03-26"}) {
    const json tools = tools_in(version);
    // Guards the fixed indices used below.
    ASSERT_EQ(tools.size(), 5u) << version;
    std::vector<std::string> titles;
    for (const json& t : tools) {
      titles.push_back(t["title"]);
      EXPECT_EQ(t.size(), 5u) << t["name"];  // annotations, description, inputSchema, name, title
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"查找会话", "读取会话消息", "搜索消息", "导出会话消息", "统计消息概况"}));
    const json reading = {{"openWorldHint", false}, {"readOnlyHint", true}};
    // Indices follow the catalogue order. Number 3 is export_messages, which writes files and so
    // has annotations of its own, without the read-only hint.
    for (int i : {0, 1, 2, 4}) EXPECT_EQ(tools[i]["annotations"], reading) << tools[i]["name"];
    EXPECT_EQ(tools[3]["annotations"], (json{{"destructiveHint", false}, {"idempotentHint", false},
                                             {"openWorldHint", false}, {"readOnlyHint", false}}));
  }
  // A request of 2026-07-28 leaves the session as it was.
  tools_in("2024-11-05");
  // Names its version in _meta alone, so it must be answered without altering the session, which
  // was set to 2024-11-05 just before.
  EXPECT_TRUE(handle_line(R"({"id":3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":)"
                          R"("2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})",
                          ctx_, session));
  EXPECT_EQ(tools_in(""), tool_catalogue());
}

// Requests that name 2026-07-28 in _meta: no handshake, resultType and the
// caching members, the server named in _meta, and what that version removed
// answered as unknown methods.
TEST_F(LineHandler, RequestsOfTheStatelessVersion) {
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
  const std::string server_meta =
      R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"morvane-mcp","title":"Morvane 微信备份助手","version":")" MORVANE_VERSION R"("}})";
  const std::string supported = R"(["2026-07-28","2025-11-25","2025-06-18","2024-11-05"])";
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {R"({"id":1,"method":"ping","params":{)" + meta + "}}",
       R"({"error":{"code":-32601,"message":"Method not found: ping"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"logging/setLevel","params":{"level":"info",)" + meta + "}}",
       R"({"error":{"code":-32601,"message":"Method not found: logging/setLevel"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":"2025-11-25",)" + meta + "}}",
       R"({"error":{"code":-32601,"message":"Method not found: initialize"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"nope",)" + meta + "}}",
       R"({"id":4,"jsonrpc":"2.0","result":{)" + server_meta +
           R"(,"content":[{"text":"未知工具 \"nope\"。可用工具：search_group / get_messages / search_messages / export_messages / get_stats","type":"text"}],"isError":true,"resultType":"complete"}})"},
      {R"({"id":5,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-03-26"}}})",
       R"({"error":{"code":-32022,"data":{"requested":"2025-03-26","supported":)" + supported +
           R"(},"message":"Unsupported protocol version"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":""}}})",
       R"({"error":{"code":-32022,"data":{"requested":"","supported":)" + supported +
           R"(},"message":"Unsupported protocol version"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":20260728}}})",
       R"({"error":{"code":-32602,"message":"Invalid params: _meta 的 io.modelcontextprotocol/protocolVersion 必须是字符串"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":[]}}})",
       R"({"error":{"code":-32602,"message":"Invalid params: _meta 缺少 io.modelcontextprotocol/clientCapabilities"},"id":8,"jsonrpc":"2.0"})"},
      // A handshake version named in _meta is answered as the session is.
      {R"({"id":9,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})",
       R"({"id":9,"jsonrpc":"2.0","result":{}})"},
      // Without a version in _meta, server/discover is no method of the handshake versions.
      {R"({"id":10,"method":"server/discover"})",
       R"({"error":{"code":-32601,"message":"Method not found: server/discover"},"id":10,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(handle(c.line), c.reply) << c.line;

  std::optional<std::string> discover = handle(R"({"id":"d","method":"server/discover","params":{)" + meta + "}}");
  ASSERT_TRUE(discover);
  EXPECT_EQ(cut_src(*discover), icon_data_uri());
  EXPECT_EQ(*discover,
            R"({"id":"d","jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"icons":[{"mimeType":"image/png","sizes":["512x512"],"src":"SRC"}],"name":"morvane-mcp","title":"Morvane 微信备份助手","version":")" MORVANE_VERSION R"("}},"cacheScope":"public","capabilities":{"completions":{},"prompts":{},"resources":{},"tools":{}},"instructions":")" +
                kInstructions + R"(","resultType":"complete","supportedVersions":)" + supported +
                R"(,"ttlMs":3600000}})");

  std::optional<std::string> list = handle(R"({"id":11,"method":"tools/list","params":{)" + meta + "}}");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, R"({"id":11,"jsonrpc":"2.0","result":{)" + server_meta +
                       R"(,"cacheScope":"public","resultType":"complete","tools":)" +
                       tool_catalogue(ProtocolVersion::k2026_07_28).dump() + R"(,"ttlMs":3600000}})");
}

TEST_F(LineHandler, DeepNestingNeitherCrashesNorRecurses) {
  // Deep enough that code using one stack frame per level would risk exhausting the stack while
  // parsing, copying, writing or destroying the value.
  const std::size_t depth = 100000;
  const std::string parse_error =
      R"({"error":{"code":-32700,"message":"Parse error: 无效的 JSON"},"id":null,"jsonrpc":"2.0"})";
  EXPECT_EQ(handle(std::string(depth, '[')), parse_error);
  EXPECT_EQ(handle(std::string(depth, '{')), parse_error);
  // Balanced brackets are valid JSON, but an array is no request, so there is no reply, unlike the
  // two unclosed inputs above.
  EXPECT_EQ(handle(std::string(depth, '[') + std::string(depth, ']')), std::nullopt);

  std::string deep_id = std::string(depth, '[') + std::string(depth, ']');
  // The id has to be echoed, so the full depth goes through writing as well as parsing.
  std::optional<std::string> reply = handle(R"({"method":"ping","id":)" + deep_id + "}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "{\"id\":" + deep_id + ",\"jsonrpc\":\"2.0\",\"result\":{}}");

  // The deep value sits in an argument the tool does not ask for; the missing talker must still be
  // what is reported.
  std::string deep_args = R"({"id":9,"method":"tools/call","params":{"name":"get_messages","arguments":{"x":)" +
                          std::string(depth, '[') + std::string(depth, ']') + "}}}";
  EXPECT_EQ(handle(deep_args),
            R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"缺少 talker 参数（先调用 search_group 获取）","type":"text"}],"isError":true}})");
}

// A tool's result goes into the reply as the text of its content item; one
// that cannot be written (an export path that is not UTF-8) becomes the error
// text instead.
TEST(ToolCallReply, ResultTextOrItsSerialisationError) {
  testsupport::TempDir root;
  history::HistoryBuilder b;
  // The quotes and the backslash need escaping twice, once in the tool's own JSON and again when
  // that JSON becomes a string in the reply.
  b.message({.talker = "wxid_a", .create_time = 1767225600, .content = "说 \"好\"\n", .media_file = "img\\1.jpg"});
  ASSERT_TRUE(b.write(root.path()).ok());
  McpContext ctx(history::decrypted_dir(root.path()));

  std::optional<std::string> good =
      handle_line(R"({"id":1,"method":"tools/call","params":{"name":"get_messages","arguments":{"talker":"wxid_a"}}})", ctx);
  ASSERT_TRUE(good);
  // Parsing the reply takes off the outer layer of escapes; what remains is itself a JSON
  // document.
  const std::string text = json::parse(*good)["result"]["content"][0]["text"];
  const json item = {{"text", text}, {"type", "text"}};
  const json expected = {{"id", 1}, {"jsonrpc", "2.0"}, {"result", {{"content", json::array({item})}, {"isError", false}}}};
  EXPECT_EQ(*good, expected.dump());
  // Holds only if the text is valid JSON laid out as nlohmann::json does it, with sorted keys and
  // an indent of two.
  EXPECT_EQ(text, json::parse(text).dump(2));
  // The closing quote follows \" directly, so the newline that ended the stored content must not
  // appear in the result.
  EXPECT_NE(text.find(R"("content": "说 \"好\"")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("media_file": "img\\1.jpg")"), std::string::npos) << text;

#ifndef _WIN32  // Windows file names are UTF-16: none gives invalid text
  // The byte 0xFF never occurs in UTF-8, so a result that contains this path cannot be written as
  // JSON.
  ctx.export_dir = root / "export\xFF";
  std::filesystem::create_directories(ctx.export_dir);
  // The library reports the offset within the offending string, and the exported file's path
  // begins with this directory, so both offsets agree. For a root of /tmp/t the byte would be at
  // 13: six for the root and seven for "/export".
  const std::size_t at = ctx.export_dir.string().find('\xFF');
  EXPECT_EQ(handle_line(R"({"id":2,"method":"tools/call","params":{"name":"export_messages","arguments":{"talker":"wxid_a"}}})", ctx),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"结果序列化失败: [json.exception.type_error.316] )"
            "invalid UTF-8 byte at index " + std::to_string(at) + R"(: 0xFF","type":"text"}],"isError":true}})");
#endif
}

// Runs the request loop over `input` and returns what it wrote. Its input and
// output are files in a folder of the test's own, not tmpfile(): under Wine,
// tmpfile() takes a free name, frees it and opens it afterwards, so two test
// processes running at once can end up sharing one file.
std::string run_loop(const std::string& input) {
  McpContext ctx("/nonexistent/database/decrypted");
  testsupport::TempDir dir;
  if (!testsupport::write_file(dir / "in", input)) {
    ADD_FAILURE() << "cannot write " << (dir / "in").string();
    return {};
  }
  std::FILE* in = std::fopen((dir / "in").string().c_str(), "rb");
  std::FILE* out = std::fopen((dir / "out").string().c_str(), "wb");
  if (in && out) {
    run_request_loop(ctx, in, out);
  } else {
    ADD_FAILURE() << "cannot open the request loop's files in " << dir.path().string();
  }
  if (in) std::fclose(in);
  if (out) std::fclose(out);
  return testsupport::read_file(dir / "out");
}

TEST(RequestLoop, AnswersEachLineInOrder) {
  const std::string pong1 = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  const std::string pong2 = R"({"id":2,"jsonrpc":"2.0","result":{}})";
  // Blank lines are skipped, and white space around a request is dropped, including U+3000, U+00A0
  // and U+2028. A last line without a line end is still answered. The explicit length 27 keeps the
  // NUL that a plain C string would stop at: 24 bytes of request, then \n, \0 and \n. A line
  // holding just a NUL is not blank and gives a parse error.
  struct Case {
    std::string input, output;
  } cases[] = {
      {"", ""},
      {"\n\n   \n\r\n\t\n", ""},
      {R"({"id":1,"method":"ping"})" "\n" R"({"id":2,"method":"ping"})" "\n", pong1 + "\n" + pong2 + "\n"},
      {R"({"id":1,"method":"ping"})" "\r\n\r\n" R"({"id":2,"method":"ping"})", pong1 + "\n" + pong2 + "\n"},
      {"\xE3\x80\x80" R"({"id":1,"method":"ping"})" "\xC2\xA0\xE2\x80\xA8\n", pong1 + "\n"},
      {"[1]\n{\"method\":\"ping\"}\n" R"({"id":1,"method":"ping"})", pong1 + "\n"},
      {"{\n" R"({"id":1,"method":"ping"})" "\n",
       R"({"error":{"code":-32700,"message":"Parse error: 无效的 JSON"},"id":null,"jsonrpc":"2.0"})" "\n" + pong1 + "\n"},
      // Input that is not UTF-8 ends the loop; nothing after it is answered.
      {R"({"id":1,"method":"ping"})" "\n\xFF\xFE\n" R"({"id":2,"method":"ping"})" "\n", pong1 + "\n"},
      {R"({"id":1,"method":"ping","x":")" "\xC3\x28" R"("})" "\n" R"({"id":2,"method":"ping"})" "\n", ""},
      {std::string(R"({"id":1,"method":"ping"})" "\n\0\n", 27) + R"({"id":2,"method":"ping"})",
       pong1 + "\n" + R"({"error":{"code":-32700,"message":"Parse error: 无效的 JSON"},"id":null,"jsonrpc":"2.0"})" "\n" +
           pong2 + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_loop(c.input), c.output) << c.input;
}

TEST(RequestLoop, HandlesHugeLines) {
  std::string big(20 * 1024 * 1024, 'x');
  // The second request shows that the loop goes on at the right place after a 20 MiB line.
  std::string input = R"({"id":")" + big + R"(","method":"ping"})" "\n" R"({"id":2,"method":"ping"})";
  EXPECT_EQ(run_loop(input), R"({"id":")" + big + R"(","jsonrpc":"2.0","result":{}})" "\n" +
                                 R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n");
}

// Lines are read in pieces of 64 KiB: lines that end, or hold a NUL byte or
// a character, at or around a piece's edge come out whole all the same.
TEST(RequestLoop, LinesAcrossTheReadingPieces) {
  const std::size_t piece = 64 * 1024;
  const std::string pong = R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n";
  const std::string parse_error =
      R"({"error":{"code":-32700,"message":"Parse error: 无效的 JSON"},"id":null,"jsonrpc":"2.0"})" "\n";
  // A request whose line, with its line end, is `size` bytes: the id holds the padding.
  auto ping = [](std::size_t size, const std::string& pad_char) {
    // Together 26 bytes, 7 in the head and 19 in the tail with its line end, so `size` must be at
    // least 26 or the unsigned subtraction below would wrap.
    const std::string head = R"({"id":")", tail = R"(","method":"ping"})" "\n";
    std::string pad;
    while (head.size() + pad.size() + pad_char.size() + tail.size() <= size) pad += pad_char;
    // Fills what whole characters could not. For 65536 bytes the pad needs 65510: 21836 times the
    // three-byte 好 makes 65508, and two x complete it.
    pad.append(size - head.size() - pad.size() - tail.size(), 'x');
    return std::make_pair(head + pad + tail, R"({"id":")" + pad + R"(","jsonrpc":"2.0","result":{}})" "\n");
  };
  // Ends lines just before, at and just after one piece, at the edge of two, and a little beyond
  // three.
  for (std::size_t size : {piece - 2, piece - 1, piece, piece + 1, 2 * piece - 1, 2 * piece, 3 * piece + 7}) {
    // The three-byte character can lie across an edge: the pad starts at byte 7, so in the longest
    // line one character begins at 131071, the last byte before the edge at 131072.
    for (const std::string pad : {"x", "好"}) {
      const auto [line, reply] = ping(size, pad);
      ASSERT_EQ(line.size(), size);
      EXPECT_EQ(run_loop(line + R"({"id":2,"method":"ping"})"), reply + pong) << size << pad;
      // The same line last, without its line end.
      EXPECT_EQ(run_loop(line.substr(0, size - 1)), reply) << size << pad;
      // A NUL byte at the end of the line, just before its line end.
      std::string with_nul = line;
      // The line end is at size - 1, so this overwrites the closing brace. Replacing instead of
      // inserting keeps the length, and the NUL stays near the edge, at 65534 for a line of 65536.
      with_nul[size - 2] = '\0';
      // Exactly one error and then the second reply: the NUL must neither split the line nor hide
      // the rest of the input.
      EXPECT_EQ(run_loop(with_nul + R"({"id":2,"method":"ping"})"), parse_error + pong) << size << pad;
    }
  }
}

}  // namespace
}  // namespace morvane
