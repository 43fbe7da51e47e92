#include "mcp/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/sqlite_interrupt.h"
#include "history/history_writer.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using nlohmann::json;

constexpr const char* kPageError = "参数 page 必须是正整数";
constexpr const char* kPerPageError = "参数 per_page 必须是正整数";
constexpr const char* kTalkerMissing = "缺少 talker 参数（先调用 search_group 获取）";

// 2026-01-01 00:00:00 UTC.
constexpr std::int64_t kNewYear = 1767225600;

// A number comes back as its text, while null, booleans, arrays, objects and a missing member
// count as absent. Strings are returned untouched, even empty or padded ones, so blank handling is
// left to the callers. Arguments that are not an object have no members, even when they contain
// "t" as a value.
TEST(StringArg, ReadsStringsAndNumbersOnly) {
  struct Case {
    const char* args;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"t":"x"})", "x"},
      {R"({"t":" x "})", " x "},
      {R"({"t":""})", ""},
      {R"({"t":12345})", "12345"},
      {R"({"t":-5})", "-5"},
      {R"({"t":1.5})", "1.5"},
      {R"({"t":null})", std::nullopt},
      {R"({"t":true})", std::nullopt},
      {R"({"t":["x"]})", std::nullopt},
      {R"({"t":{"x":1}})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"(["t","x"])", std::nullopt},
      {R"("t")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(string_arg(json::parse(c.args), "t"), c.expected) << c.args;
}

TEST(RequiredTextArg, TrimsWhiteSpaceAndRejectsBlank) {
  struct Case {
    const char* args;
    const char* value;  // nullptr: the missing text
  } cases[] = {
      {R"({"talker":" wxid_a "})", "wxid_a"},
      {R"({"talker":"\u3000wxid_a\t\n"})", "wxid_a"},
      {R"({"talker":"a b"})", "a b"},
      {R"({"talker":12345})", "12345"},
      {R"({"talker":"  "})", nullptr},
      {R"({"talker":"\u3000\u00a0"})", nullptr},
      {R"({"talker":""})", nullptr},
      {R"({"talker":true})", nullptr},
      {R"({"talker":null})", nullptr},
      {R"({})", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string, AppError> r = required_text_arg(json::parse(c.args), "talker", "MISSING");
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.args;
      EXPECT_EQ(*r, c.value) << c.args;
    } else {
      ASSERT_FALSE(r.ok()) << c.args;
      EXPECT_EQ(r.error().text(), "MISSING") << c.args;
    }
  }
}

TEST(IntegerArg, DefaultsCapsAndRejects) {
  struct Case {
    const char* args;
    std::optional<std::uint32_t> value;  // nullopt: the error
  } cases[] = {
      {R"({})", 200},
      {R"({"other":5})", 200},
      {R"([1,2])", 200},
      {R"("page")", 200},
      {"null", 200},
      {R"({"page":0})", 1},
      {R"({"page":1})", 1},
      {R"({"page":499})", 499},
      {R"({"page":500})", 500},
      {R"({"page":501})", 500},
      {R"({"page":4294967295})", 500},
      {R"({"page":4294967296})", 500},
      {R"({"page":18446744073709551615})", 500},
      {R"({"page":100000000000000000000})", 500},
      {R"({"page":"2"})", std::nullopt},
      {R"({"page":-1})", std::nullopt},
      {R"({"page":-0.0})", std::nullopt},
      {R"({"page":2.0})", std::nullopt},
      {R"({"page":1e3})", std::nullopt},
      {R"({"page":2.5})", std::nullopt},
      {R"({"page":-100000000000000000000})", std::nullopt},
      {R"({"page":null})", std::nullopt},
      {R"({"page":true})", std::nullopt},
      {R"({"page":[1]})", std::nullopt},
      {R"({"page":{}})", std::nullopt},
  };
  // Values built in code are signed integers; they follow the same rules.
  EXPECT_EQ(*integer_arg(json{{"page", 7}}, "page", 200, 500), 7u);
  EXPECT_EQ(*integer_arg(json{{"page", 0}}, "page", 200, 500), 1u);
  EXPECT_EQ(integer_arg(json{{"page", -7}}, "page", 200, 500).error().text(), kPageError);
  for (const Case& c : cases) {
    Result<std::uint32_t, AppError> r = integer_arg(json::parse(c.args), "page", 200, 500);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.args << ": " << r.error().text();
      EXPECT_EQ(*r, *c.value) << c.args;
    } else {
      ASSERT_FALSE(r.ok()) << c.args;
      EXPECT_EQ(r.error().text(), kPageError) << c.args;
    }
  }
}

TEST(TimeArg, BlankIsNoBoundAndErrorsPassUnchanged) {
  struct Case {
    const char* args;
    const char* name;
    std::optional<std::int64_t> value;
    const char* error = nullptr;
  } cases[] = {
      {R"({})", "start", std::nullopt},
      {R"({"start":""})", "start", std::nullopt},
      {R"({"start":" \u3000 "})", "start", std::nullopt},
      {R"({"start":null})", "start", std::nullopt},
      {R"({"start":"2026-01-01"})", "start", kNewYear},
      {R"({"end":"2026-01-01"})", "end", kNewYear + 86399},
      {R"({"end":"2026-01-01 12:30"})", "end", kNewYear + 45000},
      {R"({"start":1767225600})", "start", kNewYear},
      {R"({"end":1767225600})", "end", kNewYear},
      {R"({"start":"bad"})", "start", std::nullopt,
       "无法解析时间 \"bad\"（支持 2026-01-01、2026-01-01 12:30:00、10 位 Unix 秒）"},
      {R"({"start":123})", "start", std::nullopt, "数字时间戳过短，请传日期或 10 位 Unix 秒"},
  };
  for (const Case& c : cases) {
    Result<std::optional<std::int64_t>, AppError> r = time_arg(json::parse(c.args), c.name);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.args;
      EXPECT_EQ(r.error().text(), c.error) << c.args;
    } else {
      ASSERT_TRUE(r.ok()) << c.args << ": " << r.error().text();
      EXPECT_EQ(*r, c.value) << c.args;
    }
  }
}

TEST(ToolArgs, GetMessagesReadsEveryArgument) {
  Result<GetMessagesArgs, AppError> r = read_get_messages_args(json::parse(
      R"({"talker":" 123@chatroom ","start":"2026-01-01","end":"2026-01-01","page":3,"per_page":1000,"sender":" bob "})"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->talker, "123@chatroom");
  EXPECT_EQ(r->start, kNewYear);
  EXPECT_EQ(r->end, kNewYear + 86399);
  EXPECT_EQ(r->page, 3u);
  EXPECT_EQ(r->per_page, 500u);
  EXPECT_EQ(r->sender, " bob ");  // used as sent

  r = read_get_messages_args(json::parse(R"({"talker":"a"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->start, std::nullopt);
  EXPECT_EQ(r->end, std::nullopt);
  EXPECT_EQ(r->page, 1u);
  EXPECT_EQ(r->per_page, 200u);
  EXPECT_EQ(r->sender, std::nullopt);
}

TEST(ToolArgs, GetMessagesSenderFilter) {
  struct Case {
    const char* sender;
    std::optional<std::string> expected;
  } cases[] = {
      {nullptr, std::nullopt}, {R"("")", std::nullopt},       {R"("  \u3000")", std::nullopt},
      {"null", std::nullopt},  {R"("wxid_b")", "wxid_b"},      {R"(" wxid_b")", " wxid_b"},
      {"7", "7"},
  };
  for (const Case& c : cases) {
    json args = {{"talker", "a"}};
    if (c.sender) args["sender"] = json::parse(c.sender);
    Result<GetMessagesArgs, AppError> r = read_get_messages_args(args);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->sender, c.expected) << (c.sender ? c.sender : "(absent)");
  }
}

TEST(ToolArgs, ScopesAndWindows) {
  using List = std::vector<std::string>;
  // Lists: an array of strings or one string of items separated by commas; blank items dropped.
  EXPECT_EQ(*list_arg(json::parse(R"({"talker":" a , b,,"})"), "talker"), (List{"a", "b"}));
  EXPECT_EQ(*list_arg(json::parse(R"({"talker":["a", " b ", ""]})"), "talker"), (List{"a", "b"}));
  EXPECT_EQ(*list_arg(json::parse(R"({"talker":null})"), "talker"), List{});
  EXPECT_EQ(*list_arg(json::parse(R"({"talker":" "})"), "talker"), List{});
  EXPECT_EQ(list_arg(json::parse(R"({"talker":[1]})"), "talker").error().text(),
            "参数 talker 必须是字符串或字符串数组");
  EXPECT_EQ(list_arg(json::parse(R"({"talker":{}})"), "talker").error().text(), "参数 talker 必须是字符串或字符串数组");

  auto search = read_search_messages_args(json::parse(R"({"talker":"r@chatroom","sender":"我","kinds":["file"]})"));
  ASSERT_TRUE(search.ok()) << search.error().text();
  EXPECT_EQ(search->keyword, "");
  EXPECT_EQ(search->scope.talkers, List{"r@chatroom"});
  EXPECT_EQ(search->scope.sender, "我");
  EXPECT_EQ(search->scope.kinds, List{"file"});
  // Without a scope the keyword is needed; a blank scope is none.
  EXPECT_EQ(read_search_messages_args(json::parse(R"({"talker":" ","sender":""})")).error().text(),
            "缺少 keyword 参数");
  EXPECT_EQ(read_search_messages_args(json::parse(R"({"keyword":"x","kinds":"text,pdf"})")).error().text(),
            "未知的消息类型 \"pdf\"。可选：text, image, voice, video, sticker, location, quote, merged_forward, file, "
            "link_card, call, system, other");
  EXPECT_EQ(read_export_messages_args(json::parse(R"({"talker":"t","kinds":"image"})"))->kinds, List{"image"});

  auto window = read_get_messages_args(json::parse(R"({"talker":"t","around":"2026-01-01 08:00:00","before":0})"));
  ASSERT_TRUE(window.ok()) << window.error().text();
  ASSERT_TRUE(window->around.has_value());
  EXPECT_EQ(window->around->point, 1767254400);
  EXPECT_EQ(window->around->before, 0u);
  EXPECT_EQ(window->around->after, kAroundDefault);
  EXPECT_EQ(read_get_messages_args(json::parse(R"({"talker":"t","around":"2026-01-01","after":1000})"))->around->after,
            kAroundCap);
  EXPECT_EQ(read_get_messages_args(json::parse(R"({"talker":"t","around":"2026-01-01","after":-1})")).error().text(),
            "参数 after 必须是非负整数");
  EXPECT_FALSE(read_get_messages_args(json::parse(R"({"talker":"t","around":" "})"))->around.has_value());
  EXPECT_FALSE(read_get_messages_args(json::parse(R"({"talker":"t","around":"昨天"})")).ok());
}

TEST(ToolArgs, FirstFailingArgumentDecides) {
  const std::string time_error = "无法解析时间 \"x\"（支持 2026-01-01、2026-01-01 12:30:00、10 位 Unix 秒）";
  struct Case {
    const char* tool;
    const char* args;
    std::string error;
  } cases[] = {
      {"get_messages", R"({"start":"x","page":"1"})", kTalkerMissing},
      {"get_messages", R"({"talker":"a","start":"x","page":"1"})", time_error},
      {"get_messages", R"({"talker":"a","end":"x","page":"1"})", time_error},
      {"get_messages", R"({"talker":"a","page":"1","per_page":-1})", kPageError},
      {"get_messages", R"({"talker":"a","page":1,"per_page":-1})", kPerPageError},
      {"search_messages", R"({"start":"x"})", "缺少 keyword 参数"},
      {"search_messages", R"({"keyword":" "})", "缺少 keyword 参数"},
      {"search_messages", R"({"keyword":"k","start":"x","per_page":0.5})", time_error},
      {"search_messages", R"({"keyword":"k","per_page":0.5})", kPerPageError},
      {"export_messages", R"({"format":"markdown"})", kTalkerMissing},
      {"export_messages", R"({"talker":"a","end":"x"})", time_error},
      {"search_group", R"({"kind":"all"})", "缺少 name 参数（要找的群名/昵称关键词）"},
      {"get_stats", R"({"talker":"a","start":"x"})", time_error},
      {"get_stats", R"({"end":"x"})", time_error},
  };
  for (const Case& c : cases) {
    json args = json::parse(c.args);
    std::string tool = c.tool;
    std::string error;
    if (tool == "get_messages") error = read_get_messages_args(args).error().text();
    if (tool == "search_messages") error = read_search_messages_args(args).error().text();
    if (tool == "export_messages") error = read_export_messages_args(args).error().text();
    if (tool == "search_group") error = read_search_group_args(args).error().text();
    if (tool == "get_stats") error = read_get_stats_args(args).error().text();
    EXPECT_EQ(error, c.error) << c.tool << " " << c.args;
  }
}

// The page cap is 1000000 for get_messages, and per_page stops at 500 there but at 200 for
// search_messages.
TEST(ToolArgs, CapsDifferPerTool) {
  auto gm = read_get_messages_args(json::parse(R"({"talker":"a","page":5000000,"per_page":1000})"));
  ASSERT_TRUE(gm.ok());
  EXPECT_EQ(gm->page, 1000000u);
  EXPECT_EQ(gm->per_page, 500u);
  auto sm = read_search_messages_args(json::parse(R"({"keyword":"k","page":0,"per_page":1000})"));
  ASSERT_TRUE(sm.ok());
  EXPECT_EQ(sm->page, 1u);
  EXPECT_EQ(sm->per_page, 200u);
  sm = read_search_messages_args(json::parse(R"({"keyword":" k+v ","per_page":0})"));
  ASSERT_TRUE(sm.ok());
  EXPECT_EQ(sm->keyword, "k+v");
  EXPECT_EQ(sm->page, 1u);
  // An explicit 0 becomes 1. The default of 50 is used only when the argument is missing.
  EXPECT_EQ(sm->per_page, 1u);
  sm = read_search_messages_args(json::parse(R"({"keyword":"k"})"));
  ASSERT_TRUE(sm.ok());
  EXPECT_EQ(sm->per_page, 50u);
}

// Only the exact text "markdown" selects Markdown. Other case, padding, unknown names and null all
// fall back to the other format without an error, so a misspelt format does not fail the call.
TEST(ToolArgs, ExportFormatIsMarkdownOnlyWhenExact) {
  struct Case {
    const char* format;
    bool markdown;
  } cases[] = {{nullptr, false},         {R"("markdown")", true},  {R"("Markdown")", false},
               {R"(" markdown")", false}, {R"("jsonl")", false},   {R"("md")", false},
               {"null", false}};
  for (const Case& c : cases) {
    json args = {{"talker", "a"}};
    if (c.format) args["format"] = json::parse(c.format);
    auto r = read_export_messages_args(args);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->markdown, c.markdown) << (c.format ? c.format : "(absent)");
  }
}

// A missing or null kind becomes "group". Any other value is passed on as text without a check
// against the schema's enum, so "Private" keeps its capital and 5 becomes "5". The name is
// trimmed.
TEST(ToolArgs, SearchGroupKindDefaultsToGroup) {
  struct Case {
    const char* kind;
    const char* expected;
  } cases[] = {{nullptr, "group"}, {"null", "group"}, {R"("all")", "all"}, {R"("Private")", "Private"},
               {"5", "5"}};
  for (const Case& c : cases) {
    json args = {{"name", " 产品 "}};
    if (c.kind) args["kind"] = json::parse(c.kind);
    auto r = read_search_group_args(args);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->name, "产品");
    EXPECT_EQ(r->kind, c.expected);
  }
}

TEST(ToolArgs, NonObjectArgumentsActAsEmpty) {
  for (const char* args : {"[]", "[\"talker\"]", "\"talker\"", "null", "7"}) {
    json a = json::parse(args);
    auto gm = read_get_messages_args(a);
    ASSERT_FALSE(gm.ok()) << args;
    EXPECT_EQ(gm.error().text(), kTalkerMissing);
    auto gs = read_get_stats_args(a);
    ASSERT_TRUE(gs.ok()) << args;
    EXPECT_EQ(gs->start, std::nullopt);
    EXPECT_EQ(gs->end, std::nullopt);
    EXPECT_EQ(gs->talker, "");
  }
  auto gs = read_get_stats_args(json::parse(R"({"talker":" wxid_a ","start":"2026-01-01"})"));
  ASSERT_TRUE(gs.ok());
  EXPECT_EQ(gs->talker, "wxid_a");
  EXPECT_EQ(gs->start, kNewYear);
}

// Runs the dispatcher into a result writer whose text starts with "<".
Status<std::string> dispatch(McpContext& ctx, std::string_view name, const json& args, std::string& text) {
  // The mark shows whether a failed call puts the text back as it was. Were the text merely
  // cleared, the "<" would be gone and the tests below would fail. A successful result follows the
  // mark.
  text = "<";
  JsonWriter out = result_writer(text, JsonWriter::Form::Plain);
  return dispatch_tool(ctx, name, args, out);
}

// Names must match exactly: other case, outer spaces and a mere beginning such as "search" are all
// refused. The message repeats the name as sent and lists the tools in catalogue order.
TEST(DispatchTool, UnknownNamesListTheTools) {
  McpContext ctx("/nonexistent/database/decrypted");
  for (const char* name : {"Get_Messages", " get_stats", "get_stats ", "", "tools/list", "search"}) {
    std::string text;
    auto r = dispatch(ctx, name, json::object(), text);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "未知工具 \"" + std::string(name) +
                             "\"。可用工具：search_group / get_messages / search_messages / export_messages / get_stats");
    EXPECT_EQ(text, "<");
  }
}

// The database folder does not exist, so a dispatcher that opened it before reading the arguments
// would report a read failure instead of these texts.
TEST(DispatchTool, ArgumentErrorsComeBeforeTheTool) {
  McpContext ctx("/nonexistent/database/decrypted");
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  } cases[] = {
      {"get_messages", "{}", kTalkerMissing},
      {"get_messages", "null", kTalkerMissing},
      {"export_messages", R"({"talker":true})", kTalkerMissing},
      {"search_messages", "[]", "缺少 keyword 参数"},
      {"search_group", R"({"name":"\u3000"})", "缺少 name 参数（要找的群名/昵称关键词）"},
      {"get_messages", R"({"talker":"a","page":null})", kPageError},
  };
  for (const Case& c : cases) {
    std::string text;
    auto r = dispatch(ctx, c.name, json::parse(c.args), text);
    ASSERT_FALSE(r.ok()) << c.name << " " << c.args;
    EXPECT_EQ(r.error(), c.error) << c.name << " " << c.args;
    EXPECT_EQ(text, "<");
  }
}

// A tool that fails leaves nothing of its result behind.
TEST(DispatchTool, ToolErrorsLeaveTheTextAsItWas) {
  // The arguments are valid this time, so the call gets as far as the tool and fails on the
  // missing database.
  McpContext ctx("/nonexistent/database/decrypted");
  std::string text;
  auto r = dispatch(ctx, "get_messages", json{{"talker", "wxid_a"}}, text);
  ASSERT_FALSE(r.ok());
  // Only the start is compared, since what follows is the underlying reason.
  EXPECT_EQ(r.error().rfind("读取消息失败: ", 0), 0u) << r.error();
  EXPECT_EQ(text, "<");
}

// Text that is not valid UTF-8 in a result (here the path of an export made
// into a folder whose name is not UTF-8) fails the call instead of being
// repaired, and nothing of the result stays behind.
TEST(DispatchTool, InvalidTextInAResultIsASerialisationError) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows file names are UTF-16: none gives invalid text";
#endif
  testsupport::TempDir root;
  history::HistoryBuilder b;
  b.message({.talker = "wxid_a", .create_time = kNewYear, .content = "hi"});
  ASSERT_TRUE(b.write(root.path()).ok());
  McpContext ctx(history::decrypted_dir(root.path()));
  ctx.export_dir = root / "export\xFF";
  std::filesystem::create_directories(ctx.export_dir);
  // The JSON library counts the bad byte from the start of the string value, which is the file's
  // path. The folder comes first in that path, so the offset within the folder's own name is the
  // expected index.
  const std::size_t at = ctx.export_dir.string().find('\xFF');
  std::string text;
  auto r = dispatch(ctx, "export_messages", json{{"talker", "wxid_a"}}, text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "结果序列化失败: [json.exception.type_error.316] invalid UTF-8 byte at index " +
                           std::to_string(at) + ": 0xFF");
  EXPECT_EQ(text, "<");
  // The failed call must not harm the context: the same one still answers another tool.
  ASSERT_TRUE(dispatch(ctx, "get_messages", json{{"talker", "wxid_a"}}, text).ok());
  EXPECT_EQ(text.rfind("<{\n  \"has_more\": false,\n", 0), 0u) << text;
}

// A call stopped while it runs (the flag of its InterruptScope set by its own
// progress, once part of the export file is written) fails and leaves no file.
TEST(DispatchTool, StoppedExportLeavesNoFile) {
  testsupport::TempDir root;
  history::HistoryBuilder b;
  // Enough messages that progress is reported while the file is still being written, one second
  // apart so that each has its own time.
  for (int i = 0; i < 5000; ++i) b.message({.talker = "wxid_a", .create_time = kNewYear + i, .content = "m"});
  ASSERT_TRUE(b.write(root.path()).ok());
  McpContext ctx(history::decrypted_dir(root.path()));
  ctx.export_dir = root / "export";
  std::filesystem::create_directories(ctx.export_dir);

  std::atomic<bool> stop{false};
  double stopped_at = 0;
  ProgressReporter progress(
      [&](const ProgressReport& r) {
        // `!stop` lets only the first report past zero count, so later reports, if any come,
        // cannot overwrite the point of the stop.
        if (r.progress > 0 && !stop) {
          stopped_at = r.progress;
          stop = true;
        }
      },
      std::chrono::milliseconds(0));
  std::string text;
  JsonWriter out = result_writer(text, JsonWriter::Form::Plain);
  // Starts as a success, so the check for failure below holds only if the call itself returned an
  // error.
  Status<std::string> r = Unit{};
  {
    // The scope must end before the second export, because `stop` stays true and would interrupt
    // that one as well.
    InterruptScope scope(stop);
    r = dispatch_tool(ctx, "export_messages", json{{"talker", "wxid_a"}}, out, progress);
  }
  EXPECT_FALSE(r.ok());
  EXPECT_GT(stopped_at, 0);
  // Together with the check above this shows that the stop fell partway through the 5000 messages,
  // not before the work or after it.
  EXPECT_LT(stopped_at, 5000);
  // Looks at the whole folder and not at one file name, so a leftover under a temporary name would
  // fail the test too.
  EXPECT_TRUE(std::filesystem::is_empty(ctx.export_dir));
  // Not stopped, the same export is written.
  ASSERT_TRUE(dispatch(ctx, "export_messages", json{{"talker", "wxid_a"}}, text).ok());
  // Shows that the empty folder above came from the stop and not from an export that never writes,
  // and that the context can be used again.
  EXPECT_FALSE(std::filesystem::is_empty(ctx.export_dir));
}

// A tool result as the result writer writes it.
Status<std::string> render(const json& result, std::string& text) {
  // The text is not cleared here, so callers pass an empty string.
  JsonWriter out = result_writer(text, JsonWriter::Form::Plain);
  out.tree(result);
  // The writer keeps its failure until asked, so this check must follow the write. Without it
  // invalid text would pass as success.
  if (out.failed()) return err(out.failure());
  return Unit{};
}

// The members are set out of order to show that the output sorts them at every level. Null members
// are written, not dropped, and empty arrays and objects stay on one line as [] and {}.
TEST(ResultWriter, IndentsByTwoSpacesWithSortedMembers) {
  json result = json::object();
  result["talker"] = "wxid_a";
  result["total"] = 2;
  result["has_more"] = false;
  result["messages"] = json::array({json{{"time", "2026-01-01 00:00:00"}, {"content", "hi"}}, json::object()});
  result["range"] = json{{"start", nullptr}, {"end", "2026-01-01 23:59:59"}};
  result["order"] = "asc";
  result["page"] = 1;
  result["per_page"] = 200;
  result["returned"] = 2;
  result["session"] = json::array();
  std::string text;
  ASSERT_TRUE(render(result, text).ok());
  EXPECT_EQ(text,
            "{\n"
            "  \"has_more\": false,\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"content\": \"hi\",\n"
            "      \"time\": \"2026-01-01 00:00:00\"\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"order\": \"asc\",\n"
            "  \"page\": 1,\n"
            "  \"per_page\": 200,\n"
            "  \"range\": {\n"
            "    \"end\": \"2026-01-01 23:59:59\",\n"
            "    \"start\": null\n"
            "  },\n"
            "  \"returned\": 2,\n"
            "  \"session\": [],\n"
            "  \"talker\": \"wxid_a\",\n"
            "  \"total\": 2\n"
            "}");
}

TEST(ResultWriter, EscapesOnlyQuoteBackslashAndControls) {
  std::string s = "q\"\\/\b\t\n\f\r";
  // The length is given because the text begins with a zero byte. Without it the constructor would
  // stop there and add nothing.
  s += std::string("\x00\x01\x0b\x1f\x7f", 5);
  s += "中😀é<>&'";
  std::string text;
  ASSERT_TRUE(render(json{{"t", s}}, text).ok());
  EXPECT_EQ(text, "{\n  \"t\": \"q\\\"\\\\/\\b\\t\\n\\f\\r\\u0000\\u0001\\u000b\\u001f\x7f中😀é<>&'\"\n}");
  std::string empty;
  ASSERT_TRUE(render(json::object(), empty).ok());
  EXPECT_EQ(empty, "{}");
  std::string numbers;
  // The largest unsigned 64-bit number must come out whole, which fails if it passes through a
  // signed integer or a double on the way.
  ASSERT_TRUE(render(json{{"n", -42}, {"u", 18446744073709551615ull}, {"b", true}}, numbers).ok());
  EXPECT_EQ(numbers, "{\n  \"b\": true,\n  \"n\": -42,\n  \"u\": 18446744073709551615\n}");
}

// The index counts within the string value, not the output: "ok" fills bytes 0 and 1, so the bad
// byte is at 2. This is the writer's bare message, before which the dispatcher puts its own
// prefix.
TEST(ResultWriter, InvalidTextFailsTheResult) {
  std::string text;
  auto r = render(json{{"t", std::string("ok\xFF")}}, text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0xFF");
}

}  // namespace
}  // namespace morvane
