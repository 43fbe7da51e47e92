// The export file as a whole: written under a temporary name and given its
// own only once complete, so that a failed export (here a full disk) leaves
// nothing under an export's name, while a later export of the same name in
// the same second still replaces the earlier file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform.h"
#include "history/history_writer.h"
#include "mcp/dispatch.h"
#include "mcp/export_file.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::read_file;
using testsupport::TempDir;

constexpr std::int64_t kDay0 = 1767225600;  // 2026-01-01 00:00:00 UTC
// Seconds ahead for which a test lays out the export's possible names.
constexpr std::int64_t kSeconds = 30;

// The name an export of all of wxid_a's messages as JSON Lines gets at local time `t`.
std::string name_at(std::int64_t t) {
  const std::tm tm = platform::local_time(t).value();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return export_file_name("wxid_a", std::nullopt, std::nullopt, stamp, ExportFormat::JsonLines);
}

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ExportFile : public ::testing::Test {
 protected:
  void SetUp() override {
    history::HistoryBuilder b;
    for (int i = 0; i < 3; ++i) b.message({.talker = "wxid_a", .create_time = kDay0 + i, .content = "hi"});
    ASSERT_TRUE(b.write(root_.path()).ok());
    ctx_.export_dir = root_ / "export";
    fs::create_directories(ctx_.export_dir);
  }

  // The export's result text, or its error.
  Result<std::string> run_export() {
    std::string text;
    JsonWriter out = result_writer(text, JsonWriter::Form::Plain);
    if (auto done = dispatch_tool(ctx_, "export_messages", json{{"talker", "wxid_a"}}, out); !done) {
      return err(done.error());
    }
    return text;
  }

  std::set<std::string> folder() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(ctx_.export_dir)) names.insert(entry.path().filename().string());
    return names;
  }

  TempDir root_;
  McpContext ctx_{history::decrypted_dir(root_.path())};
};

TEST_F(ExportFile, FullDiskLeavesNoFileBehind) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to stand for a full disk";
  // Every name the export can take in the next seconds leads to a device
  // on which every write fails for want of space.
  std::set<std::string> laid;
  for (std::int64_t t = now(); t < now() + kSeconds; ++t) {
    const std::string part = name_at(t) + ".part";
    if (laid.insert(part).second) fs::create_symlink("/dev/full", ctx_.export_dir / part);
  }
  auto done = run_export();
  ASSERT_FALSE(done.ok()) << *done;
  EXPECT_EQ(done.error().rfind("写入", 0), 0u) << done.error();
  EXPECT_NE(done.error().find(platform::error_text(std::make_error_code(std::errc::no_space_on_device))),
            std::string::npos)
      << done.error();
  // The one partial file is gone; nothing took an export's name.
  const std::set<std::string> left = folder();
  EXPECT_EQ(left.size(), laid.size() - 1);
  for (const std::string& name : left) EXPECT_TRUE(laid.contains(name)) << name;
}

TEST_F(ExportFile, SameNameInTheSameSecondIsReplaced) {
  std::set<std::string> laid;
  for (std::int64_t t = now(); t < now() + kSeconds; ++t) {
    const std::string name = name_at(t);
    if (laid.insert(name).second) {
      ASSERT_TRUE(testsupport::write_file(ctx_.export_dir / name, "earlier export\n"));
    }
  }
  auto done = run_export();
  ASSERT_TRUE(done.ok()) << done.error();
  const std::string file = json::parse(*done).at("file").get<std::string>();
  const std::string name = fs::path(file).filename().string();
  ASSERT_TRUE(laid.contains(name)) << name;
  EXPECT_EQ(read_file(ctx_.export_dir / name).rfind("{\"content\":\"hi\"", 0), 0u);
  EXPECT_EQ(folder(), laid);  // no partial file left over
}

// An export names the senders as a page of get_messages does, whatever startup
// made of the contact directory: a directory that startup left unloaded is
// loaded by the export as by the page, and one that cannot be loaded fails
// both. filehelper is named without the directory, so nothing else loads it.
class ExportSenders : public ::testing::TestWithParam<bool> {};

TEST_P(ExportSenders, AsPagesNameThem) {
  const bool readable = GetParam();
  TempDir root;
  history::HistoryBuilder b;
  b.contact({.username = "filehelper", .nick_name = "传输助手"});
  b.message({.talker = "filehelper", .create_time = kDay0, .content = "from the phone"});
  b.message({.talker = "filehelper", .create_time = kDay0 + 1, .content = "from here", .self = true});
  ASSERT_TRUE(b.write(root.path()).ok());
  const fs::path decrypted = history::decrypted_dir(root.path());
  if (!readable) {
    ASSERT_TRUE(testsupport::write_file(decrypted / "contact" / "contact.dec.db", "not a database"));
  }
  // As startup leaves it when the directory fails to load: nothing loaded.
  McpContext ctx(decrypted);
  ctx.export_dir = root / "export";
  fs::create_directories(ctx.export_dir);

  auto call = [&ctx](const char* tool) -> Result<json> {
    std::string text;
    JsonWriter out = result_writer(text, JsonWriter::Form::Plain);
    if (auto done = dispatch_tool(ctx, tool, json{{"talker", "filehelper"}}, out); !done) return err(done.error());
    return json::parse(text);
  };
  auto exported = call("export_messages");
  auto page = call("get_messages");
  ASSERT_EQ(exported.ok(), readable) << (exported.ok() ? exported->dump() : exported.error());
  ASSERT_EQ(page.ok(), readable);
  if (!readable) {
    EXPECT_EQ(exported.error(), page.error());
    EXPECT_EQ(exported.error().rfind("读取消息失败: ", 0), 0u) << exported.error();
    return;
  }
  std::vector<std::string> in_file, on_page;
  std::istringstream lines(read_file(fs::path(exported->at("file").get<std::string>())));
  for (std::string line; std::getline(lines, line);) {
    const json row = json::parse(line);
    if (row.contains("sender")) in_file.push_back(row.at("sender").get<std::string>());
  }
  for (const json& m : page->at("messages")) on_page.push_back(m.at("sender").get<std::string>());
  EXPECT_EQ(on_page, (std::vector<std::string>{"传输助手", "我"}));
  EXPECT_EQ(in_file, on_page);
}

INSTANTIATE_TEST_SUITE_P(Directory, ExportSenders, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LoadsLater" : "NeverLoads"; });

}  // namespace
}  // namespace morvane
