// Runs the built server on a data root whose folders are named with Chinese
// characters and spaces, configured the way the desktop application writes
// Windows paths (backslashes, written doubled, and a drive letter), and
// exports into that root. On Linux the same test runs with its own paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/platform.h"
#include "history/history_writer.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t kDay0 = 1767225600;  // 2026-01-01 00:00:00 UTC

std::string call(int id, const std::string& tool, const json& arguments) {
  return json{{"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}.dump() +
         "\n";
}

// Every backslash doubled, as the desktop application leaves them in data_root.
std::string doubled_backslashes(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\\') out.push_back('\\');
  }
  return out;
}

TEST(Paths, ChineseNamesAndSpacesInTheDataRoot) {
  testsupport::TempDir tmp;
  const fs::path root = tmp.path() / platform::path_from_utf8("聊天 记录") / platform::path_from_utf8("我的 数据 2026");
  history::HistoryBuilder b;
  b.contact({.username = "wxid_li", .nick_name = "李 四"});
  b.message({.talker = "wxid_li", .create_time = kDay0, .content = "你好，世界"});
  b.message({.talker = "wxid_li", .create_time = kDay0 + 60, .content = "第二条"});
  ASSERT_TRUE(b.write(root).ok());

  // The configuration sits in another such folder and names the root by its
  // absolute path in the system's form: on Windows a drive letter and backslashes.
  const fs::path config = tmp.path() / platform::path_from_utf8("配置 文件") / "config.json";
  const std::string shown_root = platform::display_path(fs::absolute(root));
  ASSERT_TRUE(testsupport::write_file(config, json{{"data_root", doubled_backslashes(shown_root)}}.dump()));

  const std::string input = call(1, "get_messages", {{"talker", "wxid_li"}}) +
                            call(2, "export_messages", {{"talker", "wxid_li"}, {"format", "markdown"}});
  testsupport::ProcessOutput r = testsupport::run_server({"--config", platform::path_to_utf8(config)}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::string export_dir = shown_root + platform::path_separator() + "export" + platform::path_separator() + "mcp";
  EXPECT_EQ(r.err, "[MorvaneMcp] v" MORVANE_VERSION "\n[MorvaneMcp] 就绪：1 个会话（身份: <未解析>），导出目录 " +
                       export_dir + "\n");
  EXPECT_TRUE(fs::is_directory(root / "export" / "mcp"));

  std::istringstream lines(r.out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  const json page = json::parse(json::parse(line)["result"]["content"][0]["text"].get<std::string>());
  ASSERT_EQ(page["messages"].size(), 2u);
  EXPECT_EQ(page["messages"][0]["content"], "你好，世界");
  EXPECT_EQ(page["messages"][0]["sender"], "李 四");

  ASSERT_TRUE(std::getline(lines, line));
  const json reply = json::parse(line)["result"];
  ASSERT_FALSE(reply["isError"].get<bool>()) << reply;
  const json exported = json::parse(reply["content"][0]["text"].get<std::string>());
  const std::string file = exported["file"];
  EXPECT_EQ(file.rfind(export_dir + platform::path_separator() + "wxid_li_begin_now_", 0), 0u) << file;
  std::ifstream in(platform::path_from_utf8(file), std::ios::binary);
  ASSERT_TRUE(in.is_open()) << file;
  std::ostringstream body;
  body << in.rdbuf();
  EXPECT_EQ(body.str().size(), exported["bytes"].get<std::size_t>());
  EXPECT_NE(body.str().find("你好，世界"), std::string::npos);
}

}  // namespace
}  // namespace morvane
