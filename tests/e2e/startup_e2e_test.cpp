// Runs the built server as a process and checks its command line, its
// startup messages and exit codes, and the paths it derives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform.h"
#include "index/index_format.h"
#include "index/index_reader.h"
#include "index/index_writer.h"
#include "index/search_index.h"
#include "support/minimal_root.h"
#include "support/server_process.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ProcessOutput;
using testsupport::run_process;
using testsupport::run_server;
using testsupport::TempDir;
using testsupport::write_minimal_root;

// Compared with the whole of standard output, so a change to the options or their wording in the
// server must be made here too.
const std::string kUsage =
    "MorvaneMcp v" MORVANE_VERSION " — Morvane 聊天记录只读 MCP 服务（stdio）\n"
    "\n"
    "用法：由 AI 客户端作为 MCP server 拉起，无需手动交互。\n"
    "  --config <路径>    指定 config.json（默认 exe 同级，与主程序共用一份）\n"
    "  --data-root <路径> 覆盖数据根目录（含 database/ 与 export/）\n"
    "  --time-zone <时区> 覆盖 mcp_time_zone：UTC（默认）、local 或 +08:00 这样的偏移\n"
    "  --hidden-chats <talker,…> 再隐藏这些会话（与 mcp_hidden_chats 合并）\n"
    "  --help / -h        本说明；--version 版本号\n"
    "\n"
    "前提：主程序已完成微信对接与同步；本 exe 与 Morvane.exe 同级放置。详见 docs/MCP.md。\n";

// Opens standard error in the runs that get past the help and version options, whether they then
// succeed or fail.
const std::string kStartLine = "[MorvaneMcp] v" MORVANE_VERSION "\n";

// The system's text for reading a directory as a file.
#ifdef _WIN32
const std::string kDirectoryReadError = platform::error_text(std::error_code(5, std::system_category()));  // access denied
#else
// Needed where a test passes a directory as the configuration file.
const std::string kDirectoryReadError = "Is a directory";
#endif

// Leaves out kStartLine, so callers put it in front. The two helpers below already include it.
std::string ready_line(const fs::path& root) {
  return "[MorvaneMcp] 就绪：0 个会话（身份: <未解析>），导出目录 " + (root / "export" / "mcp").string() + "\n";
}

// This is the complete standard error of such a run, so a comparison with it also shows that
// nothing else was logged.
std::string missing_config(const fs::path& path) {
  return kStartLine + "[MorvaneMcp] 未找到配置文件 " + path.string() +
         "。请把 MorvaneMcp.exe 放到 Morvane.exe 同级目录，或用 --config 指定 config.json 路径。\n";
}

// Takes the root in the form the server should arrive at, after trimming and collapsing, and not
// as the configuration spells it.
std::string missing_store(const fs::path& root) {
  return kStartLine + "[MorvaneMcp] 未找到已同步数据库（" + (root / "database" / "message_all.db").string() +
         "）。请先在 Morvane 主程序完成微信对接与同步，或用 --data-root 指向正确的数据根目录。\n";
}

// The stream is a temporary, so the file is closed before the server starts. Binary mode keeps
// marks and line ends as given. The parent folder must exist, and a failed write is not reported.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A copy of the server in its own directory, so that the directory next to
// the executable (the default config.json and data root) is under test control.
fs::path copy_server_to(const fs::path& dir) {
  fs::path exe = dir / testsupport::server_path().filename();
  // Throws if the target exists, so a directory can take only one copy.
  fs::copy_file(testsupport::server_path(), exe);
  return exe;
}

TEST(Startup, HelpWinsOverVersionWhereverItStands) {
  TempDir tmp;
  fs::path config = write_minimal_root(tmp.path());
  // A help option counts wherever it stands, even in the place of the value for --config or after
  // a stray word.
  std::vector<std::vector<std::string>> lines = {
      {"--help"},
      {"-h"},
      {"--version", "--help"},
      {"--help", "--version"},
      {"-V", "-h"},
      {"--config", "-h"},
      {"--config", config.string(), "stray", "-h"},
  };
  for (const auto& args : lines) {
    // A request is waiting on standard input, and the output must still be the usage text alone.
    ProcessOutput r = run_server(args, "{\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out, kUsage) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
  // Asking for help ends the run before the export folder is made, although the root is complete.
  EXPECT_FALSE(fs::exists(tmp.path() / "export"));
}

TEST(Startup, VersionText) {
  TempDir tmp;
  fs::path config = write_minimal_root(tmp.path());
  // As with help, --version counts even where the value of --data-root would stand.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-V"}, {"--config", config.string(), "-V"}, {"--data-root", "--version"}}) {
    ProcessOutput r = run_server(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "MorvaneMcp v" MORVANE_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "export"));
  // Options are matched exactly.
  ProcessOutput r = run_server({"--Version", "-v", "--HELP", "--config", (tmp.path() / "none.json").string()});
  // Had one of the odd spellings matched, the run would have ended with 0 and printed text.
  // Instead it goes on to the configuration, which does not exist.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
}

TEST(Startup, MissingConfigFails) {
  TempDir tmp;
  fs::path absent = tmp.path() / "absent" / "config.json";
  // A --data-root does not make up for a missing configuration. Blanks and quotes around the value
  // are stripped even when the quotes do not pair up, and the first of two --config options wins.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--config", absent.string()},
           {"--config", absent.string(), "--data-root", tmp.path().string()},
           {"--config", "  \"" + absent.string() + "\"\"  "},
           {"--config", absent.string(), "--config", (tmp.path() / "other.json").string()},
       }) {
    ProcessOutput r = run_server(args, "{\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Neither file exists in the last case, so the path in the message is what tells which option
    // was taken.
    EXPECT_EQ(r.err, missing_config(absent));
  }
}

TEST(Startup, DefaultConfigSitsNextToTheExecutable) {
  TempDir tmp;
  fs::path exe = copy_server_to(tmp.path());
  // A missing, empty or all-quotes --config value leaves the default.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--config"}, {"--config", ""}, {"--config", "\"\""}, {"--config", " \u3000"}}) {
    // The character U+3000 is the ideographic space, so the last case shows that it is trimmed
    // like an ordinary blank.
    ProcessOutput r = run_process(exe, args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, missing_config(tmp.path() / "config.json"));
  }
  // With config.json beside it and no data_root, the executable's directory is the data root.
  write_minimal_root(tmp.path(), json{{"data_root", ""}});
  // The configuration is written only after the loop, because the cases above need it to be
  // absent.
  ProcessOutput r = run_process(exe, {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, kStartLine + ready_line(tmp.path()));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "export" / "mcp"));
}

TEST(Startup, UnreadableAndMalformedConfigs) {
  TempDir tmp;
  fs::path dir_config = tmp.path() / "dir.json";
  fs::create_directories(dir_config);
  struct Case {
    std::string bytes;  // empty: use the directory
    // The text after the "[MorvaneMcp] " prefix, with {} where the path of the configuration
    // belongs. The directory case has its path filled in already.
    std::string message;
  } cases[] = {
      {"", "读取 " + dir_config.string() + " 失败: " + kDirectoryReadError},
      {"{\"data_dir\":\"\xFF\"}", "读取 {} 失败: stream did not contain valid UTF-8"},
      {"{", "解析 {} 失败: EOF while parsing an object at line 1 column 2（文件可能损坏，请用主程序重新保存配置）"},
      {"{\"data_dir\":\"a\",\"data_dir\":\"a\"}",
       "解析 {} 失败: duplicate field `data_dir` at line 1 column 26（文件可能损坏，请用主程序重新保存配置）"},
      {"{\"data_root\":null}",
       "解析 {} 失败: invalid type: null, expected a string at line 1 column 14（文件可能损坏，请用主程序重新保存配置）"},
      {"{} {}", "解析 {} 失败: trailing characters at line 1 column 4（文件可能损坏，请用主程序重新保存配置）"},
      {"\xEF\xBB\xBF \xEF\xBB\xBF{}",
       "解析 {} 失败: expected value at line 1 column 2（文件可能损坏，请用主程序重新保存配置）"},
  };
  // Columns count from 1. In the duplicate case the second key ends at column 26, and in "{} {}"
  // the second object opens at column 4. In the last case the leading mark is dropped first, so
  // the space is column 1 and the mark after it column 2.
  for (const Case& c : cases) {
    fs::path config = dir_config;
    std::string message = c.message;
    if (!c.bytes.empty()) {
      config = tmp.path() / "config.json";
      write_file(config, c.bytes);
      // A message without {} would make replace throw, so a new case with bytes must contain it.
      message.replace(message.find("{}"), 2, config.string());
    }
    // The --data-root given here has no store, yet the error is about the configuration, which
    // shows that the configuration is read first.
    ProcessOutput r = run_server({"--config", config.string(), "--data-root", tmp.path().string()});
    EXPECT_EQ(r.exit_code, 1) << c.bytes;
    EXPECT_EQ(r.out, "") << c.bytes;
    EXPECT_EQ(r.err, kStartLine + "[MorvaneMcp] " + message + "\n") << c.bytes;
  }
}

TEST(Startup, ByteOrderMarksAreRemoved) {
  TempDir tmp;
  write_minimal_root(tmp.path());
  fs::path config = tmp.path() / "config.json";
  // Both marks in front are dropped, while the test above shows that one after a space is an
  // error. The line end after the object is plain JSON white space.
  write_file(config, "\xEF\xBB\xBF\xEF\xBB\xBF" + json{{"data_root", tmp.path().string()}}.dump() + "\r\n");
  ProcessOutput r = run_server({"--config", config.string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, kStartLine + ready_line(tmp.path()));
}

TEST(Startup, MissingStoreFails) {
  TempDir tmp;
  fs::path config = tmp.path() / "config.json";
  // The root folder is named but never created.
  write_file(config, json{{"data_root", (tmp.path() / "root").string()}}.dump());
  ProcessOutput r = run_server({"--config", config.string()}, "{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, missing_store(tmp.path() / "root"));
  // The store is looked for before the export folder is made, so a failed start leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists(tmp.path() / "root" / "export"));
}

TEST(Startup, DataRootIsTrimmedAndCollapsed) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  write_minimal_root(root);
  // On this platform a backslash is an ordinary file-name character, which
  // makes the collapsing visible: "a\\\\b" names the directory "a\b".
  const fs::path odd = tmp.path() / "a\\b";
  write_minimal_root(odd);
  // Blanks, the ideographic space and tabs go from both ends, then slashes and backslashes from
  // the tail. Inside the path a run of two or three backslashes becomes one, so both spellings
  // lead to the directory odd.
  struct Case {
    std::string data_root;
    fs::path expected;
  } cases[] = {
      {root.string(), root},
      {"  " + root.string() + "//\\\\\\  ", root},
      {"\u3000" + root.string() + "/\t", root},
      {(tmp.path() / "a\\\\\\b").string(), odd},
      {(tmp.path() / "a\\\\b").string() + "\\\\", odd},
  };
  for (const Case& c : cases) {
    fs::path config = tmp.path() / "config.json";
    write_file(config, json{{"data_root", c.data_root}}.dump());
    ProcessOutput r = run_server({"--config", config.string()});
    EXPECT_EQ(r.exit_code, 0) << c.data_root << "\n" << r.err;
    // Both roots exist, so the exit code alone would not reveal a mix-up. The path in the ready
    // line does.
    EXPECT_EQ(r.err, kStartLine + ready_line(c.expected)) << c.data_root;
  }
}

// The two backslashes that open a UNC path stay two (runs after them still
// collapse); here the share is a relative name, and the store is not found in it.
TEST(Startup, UncDataRootKeepsItsTwoBackslashes) {
#ifdef _WIN32
  // Leaves the test at once, so nothing below runs on Windows.
  GTEST_SKIP() << "a UNC path would be looked up on the network";
#endif
  TempDir tmp;
  fs::path config = tmp.path() / "config.json";
  // Without the C++ escapes the value is \\server\\share\root. The opening pair stays, and the
  // pair before share becomes one.
  write_file(config, json{{"data_root", "\\\\server\\\\share\\root"}}.dump());
  ProcessOutput r = run_server({"--config", config.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, missing_store("\\\\server\\share\\root"));
}

TEST(Startup, SeparatorsOnlyMeanTheExecutableDirectory) {
  TempDir tmp;
  fs::path exe = copy_server_to(tmp.path());
  // Once the blanks and separators are gone nothing is left, so the value counts as empty. The
  // opening two backslashes are kept only when a name follows them.
  write_minimal_root(tmp.path(), json{{"data_root", "  \\\\//\\ "}});
  ProcessOutput r = run_process(exe, {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, kStartLine + ready_line(tmp.path()));
}

TEST(Startup, DataRootOptionWins) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  write_minimal_root(root);
  const fs::path doubled = tmp.path() / "x\\\\y";  // the option is not collapsed
  write_minimal_root(doubled);
  fs::path config = tmp.path() / "config.json";
  // This folder does not exist, so a run that ignored the option would fail instead of printing
  // the ready line.
  write_file(config, json{{"data_root", (tmp.path() / "elsewhere").string()}}.dump());
  // Blanks and quotes around the value are stripped, and the first of two --data-root options
  // wins. Each extra needs at least two entries, because the second one labels a failure.
  struct Case {
    std::vector<std::string> extra;
    fs::path expected;
  } cases[] = {
      {{"--data-root", root.string()}, root},
      {{"--data-root", " \"" + root.string() + "/\" "}, root},
      {{"--data-root", doubled.string()}, doubled},
      {{"--data-root", root.string(), "--data-root", "ignored"}, root},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--config", config.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProcessOutput r = run_server(args);
    EXPECT_EQ(r.exit_code, 0) << c.extra[1] << "\n" << r.err;
    EXPECT_EQ(r.err, kStartLine + ready_line(c.expected)) << c.extra[1];
  }
  // An empty --data-root is absent, and so is one that a client left as the
  // bundle's placeholder: the configuration's root stays.
  for (const std::string absent : {"\"\"", "${user_config.data_root}", " ${user_config.x} "}) {
    ProcessOutput r = run_server({"--config", config.string(), "--data-root", absent});
    EXPECT_EQ(r.exit_code, 1) << absent;
    // The message names the configured folder, which proves that the option was skipped and not
    // taken as a path of its own.
    EXPECT_EQ(r.err, missing_store(tmp.path() / "elsewhere")) << absent;
  }
}

TEST(Startup, ReadyLineAndEmptyInput) {
  TempDir tmp;
  fs::path config = write_minimal_root(tmp.path());
  // With no input the server reaches the end at once, which is a normal finish and not an error.
  ProcessOutput r = run_server({"--config", config.string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kStartLine + ready_line(tmp.path()));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "export" / "mcp"));
  // A second start finds the directory already there.
  r = run_server({"--config", config.string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, kStartLine + ready_line(tmp.path()));
}

// The search index lives in the user's cache directory (or the configured
// folder), never in the data root, and not at all when turned off.
TEST(Startup, SearchIndexStaysOutOfTheDataRoot) {
  struct Case {
    // Extra settings, laid over the minimal configuration.
    json config;
    // Whether the index should turn up in the user's cache directory.
    bool in_cache;
  };
  // Shared by the cases, which is why a case that fills it has to clear it again before the next
  // one runs.
  TempDir cache;
  const Case cases[] = {
      {json::object(), true},
      {{{"mcp_search_index", false}}, false},
      {{{"mcp_search_index_dir", "DATA_ROOT/idx"}}, false},  // inside the data root: refused
  };
  // Pings keep the server running long enough for the index's first round.
  std::string pings;
  for (int i = 0; i < 300; ++i) pings += R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
  for (const Case& c : cases) {
    TempDir tmp;
    json config = c.config;
    // The path can be set only here, because each round has a new data root.
    if (config.contains("mcp_search_index_dir")) config["mcp_search_index_dir"] = (tmp.path() / "idx").string();
    fs::path file = write_minimal_root(tmp.path(), config);
    // Has to come before the server starts, since the process takes its cache location from its
    // surroundings at that point.
    testsupport::use_cache_dir(cache.path());
    ProcessOutput r = run_process(testsupport::server_path(), {"--config", file.string()}, pings);
    EXPECT_EQ(r.exit_code, 0);
    // A refused index folder is not mentioned on standard error, and the server still starts
    // normally.
    EXPECT_EQ(r.err, kStartLine + ready_line(tmp.path())) << c.config.dump();
    const fs::path dir = cache.path() / "MorvaneMcp" / "search-index";
#ifndef _WIN32  // Wine gives each process it starts the profile's own %LOCALAPPDATA%, whatever its parent set
    // The refused folder does not fall back to the cache directory: the server then runs without
    // an index there, just as when it is turned off.
    EXPECT_EQ(fs::exists(dir), c.in_cache) << c.config.dump();
#endif
    if (c.in_cache) fs::remove_all(cache.path() / "MorvaneMcp");
    EXPECT_FALSE(fs::exists(tmp.path() / "idx")) << c.config.dump();
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(tmp.path() / "database")) entries.push_back(e.path().filename());
    // Exactly one entry may remain, so neither an index nor a journal file may be left beside the
    // store.
    EXPECT_EQ(entries, std::vector<fs::path>{"message_all.db"}) << c.config.dump();
  }
}

// Before the index starts, the folder loses the index of a store that is
// gone; the server's own index and the files of others stay.
TEST(Startup, SearchIndexFolderIsPrunedAtStart) {
  TempDir tmp;
  TempDir cache;
  const fs::path dir = cache.path() / "idx";
  // Never created. The index made below records this path, which is how the server can tell that
  // its store is gone.
  const fs::path gone_store = tmp.path() / "gone" / "database" / "message_all.db";
  const fs::path gone = index_file_for(dir, gone_store);
  {
    // The block closes the connection before the server starts, so the index file is not held open
    // when it is to be deleted.
    fs::create_directories(dir);
    auto conn = open_index_file(gone);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(reset_index(*conn, platform::path_to_utf8(gone_store)).ok());
  }
  // The cast makes a copy, so += leaves gone itself unchanged. It appends without a separator,
  // which puts the lock file beside the index under the same name plus .lock.
  write_file(fs::path(gone) += ".lock", "");
  write_file(dir / "notes.txt", "not the server's");
  // The index folder lies in a second temporary directory, because one inside the data root would
  // be refused.
  fs::path config = write_minimal_root(tmp.path(), json{{"mcp_search_index_dir", dir.string()}});

  ProcessOutput r = run_server({"--config", config.string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, kStartLine + ready_line(tmp.path()));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(fs::path(gone) += ".lock"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  // Input ends at once here, and the server's own index file must still be there when it exits.
  EXPECT_TRUE(fs::exists(index_file_for(dir, tmp.path() / "database" / "message_all.db")));
}

TEST(Startup, ExportDirectoryThatCannotBeCreatedFails) {
  TempDir tmp;
  fs::path config = write_minimal_root(tmp.path());
  // A plain file named export makes it impossible to create export/mcp beneath it, while the
  // configuration and the store are in order, so the start gets as far as this step.
  write_file(tmp.path() / "export", "a file where the directory belongs");
  ProcessOutput r = run_server({"--config", config.string()}, "{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The ready line is absent, so it is printed only once the export folder exists, and the waiting
  // ping is not answered.
  EXPECT_EQ(r.err, kStartLine + "[MorvaneMcp] 创建导出目录失败（" + (tmp.path() / "export" / "mcp").string() +
                       "）: Not a directory\n");
}

}  // namespace
}  // namespace morvane
