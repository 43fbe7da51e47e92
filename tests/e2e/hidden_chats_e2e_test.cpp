// Runs the built server over a history with two chats the user hides
// (mcp_hidden_chats): a room and a private chat. Every tool, prompt,
// completion and resource is asked for everything, and neither the hidden
// chats' identifiers, names nor texts may appear in any raw reply, in any
// file written, or in the search index file; a setting that is not a list of
// strings stops the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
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
using nlohmann::json;
using testsupport::TempDir;

constexpr std::int64_t kMar1 = 1709251200;  // 2024-03-01 00:00:00 UTC

// What must never come out: identifiers, names and texts of the hidden chats.
const std::vector<std::string> kSecrets = {"secret@chatroom", "wxid_doctor", "秘密项目组", "张医生", "病历复查",
                                           "机密报价单", "hjgdeaz"};

HistoryBuilder history_with_hidden_chats() {
  HistoryBuilder b;
  b.contact({.username = "shown@chatroom", .nick_name = "公开群", .local_type = 2});
  b.contact({.username = "secret@chatroom", .nick_name = "秘密项目组", .local_type = 2});
  b.contact({.username = "wxid_a", .nick_name = "阿甲"});
  b.contact({.username = "wxid_doctor", .nick_name = "张医生"});
  b.chat_room({.username = "shown@chatroom", .owner = "wxid_a", .members = {"wxid_a"}, .ext_buffer = std::nullopt});
  b.chat_room({.username = "secret@chatroom", .owner = "wxid_a", .members = {"wxid_a"}, .ext_buffer = std::nullopt});
  for (int i = 0; i < 4; ++i) {
    b.message({.talker = "shown@chatroom", .create_time = kMar1 + i * 3600, .content = "项目进度报告", .sender = "wxid_a"});
    b.message({.talker = "secret@chatroom", .create_time = kMar1 + i * 3600 + 60, .content = "项目机密报价单 hjgdeaz",
               .sender = "wxid_a"});
    b.message({.talker = "wxid_doctor", .create_time = kMar1 + i * 3600 + 120, .content = "病历复查 项目"});
    b.message({.talker = "wxid_a", .create_time = kMar1 + i * 3600 + 180, .content = "项目午饭"});
  }
  return b;
}

std::string request(int id, const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// None of the secrets in `text`, but those the requests themselves hold
// (a reply may echo what it was asked).
void expect_no_secret(const std::string& text, const std::string& where, const std::string& asked = {}) {
  for (const std::string& secret : kSecrets) {
    if (asked.find(secret) != std::string::npos) continue;
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where;
  }
}

TEST(HiddenChats, AppearInNoReplyFileOrIndex) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  HistoryBuilder b = history_with_hidden_chats();
  b.options.config_extra = {{"mcp_hidden_chats", {"secret@chatroom", " wxid_doctor "}}};
  ASSERT_TRUE(b.write(root).ok());
  const fs::path cache = dir.path() / "cache";
  testsupport::use_cache_dir(cache);

  // Every tool with every argument that names a chat, every prompt,
  // completion of every kind, and every resource.
  std::string input = request(0, "initialize", {{"protocolVersion", "2025-11-25"}});
  int id = 1;
  auto call = [&](const std::string& tool, const json& args) {
    input += request(id++, "tools/call", {{"name", tool}, {"arguments", args}});
  };
  for (const char* name : {"", "mm", "秘密", "张", "zys", "医生", "secret", "doctor"}) {
    call("search_group", {{"name", std::string(name).empty() ? " " : name}, {"kind", "all"}});
  }
  call("search_messages", {{"keyword", "项目"}});
  call("search_messages", {{"keyword", "报价单 病历"}});
  call("search_messages", {{"keyword", "hjgde"}});
  call("search_messages", {{"talker", "shown@chatroom,wxid_a"}});
  call("get_stats", json::object());
  for (const char* talker : {"shown@chatroom", "wxid_a"}) {
    call("get_messages", {{"talker", talker}});
    call("get_stats", {{"talker", talker}});
    call("export_messages", {{"talker", talker}, {"format", "markdown"}});
    call("export_messages", {{"talker", talker}});
  }
  const json ref = {{"type", "ref/prompt"}, {"name", "summarize_chat"}};
  for (const char* value : {"", "m", "z", "秘", "张", "s", "w"}) {
    input += request(id++, "completion/complete", {{"ref", ref}, {"argument", {{"name", "chat"}, {"value", value}}}});
  }
  input += request(id++, "completion/complete",
                   {{"ref", {{"type", "ref/prompt"}, {"name", "what_someone_said"}}},
                    {"argument", {{"name", "sender"}, {"value", ""}}},
                    {"context", {{"arguments", {{"chat", "shown@chatroom"}}}}}});
  input += request(id++, "completion/complete",
                   {{"ref", {{"type", "ref/resource"}, {"uri", "morvane://chat/{chat}/{date}"}}},
                    {"argument", {{"name", "chat"}, {"value", ""}}}});
  for (const char* prompt : {"summarize_chat", "recent_updates"}) {
    for (const char* chat : {"公开群", "mmxmz", "zys", "秘密项目"}) {
      input += request(id++, "prompts/get", {{"name", prompt}, {"arguments", {{"chat", chat}}}});
    }
  }
  input += request(id++, "prompts/get",
                   {{"name", "what_someone_said"}, {"arguments", {{"chat", "公开群"}, {"sender", "阿甲"}}}});
  input += request(id++, "prompts/list", json::object());
  input += request(id++, "resources/list", json::object());
  input += request(id++, "resources/templates/list", json::object());
  input += request(id++, "resources/read", {{"uri", "morvane://chat/" + std::string("%E5%85%AC%E5%BC%80%E7%BE%A4") +
                                                        "/2024-03-01"}});
  const int first_reply = id;
  const auto out = testsupport::run_server({"--config", (root / "config.json").string()}, input);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // Only the one prompt argument that names a hidden chat by its talker may come back.
  expect_no_secret(out.out, "the replies", input);
  expect_no_secret(out.err, "standard error");
  // Every request was answered, and the shown chats were found and read.
  EXPECT_EQ(static_cast<int>(std::count(out.out.begin(), out.out.end(), '\n')), first_reply);
  EXPECT_NE(out.out.find("公开群"), std::string::npos);
  EXPECT_NE(out.out.find("项目进度报告"), std::string::npos);
  EXPECT_NE(out.out.find("按设置（mcp_hidden_chats）隐藏的会话不计入这里的任何数字"), std::string::npos);

  // Each export file read back as a resource: the listing and the reads.
  std::string reads = request(0, "resources/list", json::object());
  int n = 1;
  for (const auto& entry : fs::directory_iterator(root / "export" / "mcp")) {
    expect_no_secret(read_all(entry.path()), entry.path().filename().string());
    reads += request(n++, "resources/read", {{"uri", "morvane://export/" + entry.path().filename().string()}});
  }
  EXPECT_GE(n, 5);
  // An export of a hidden chat left from before it was hidden is neither listed nor read.
  const std::string left = "secret@chatroom_begin_now_20240301_000000.md";
  { std::ofstream(root / "export" / "mcp" / left) << "# 微信聊天记录导出：秘密项目组\n"; }
  reads += request(n++, "resources/list", json::object());
  reads += request(n++, "resources/read", {{"uri", "morvane://export/" + left}});
  reads += request(n++, "resources/read", {{"uri", "morvane://chat/secret%40chatroom/2024-03-01"}});
  reads += request(n++, "resources/read", {{"uri", "morvane://chat/%E7%A7%98%E5%AF%86%E9%A1%B9%E7%9B%AE%E7%BB%84/2024-03-01"}});
  const auto again = testsupport::run_server({"--config", (root / "config.json").string()}, reads);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  std::size_t not_found = 0;
  for (std::size_t at = 0; (at = again.out.find("Resource not found", at)) != std::string::npos; ++at) ++not_found;
  EXPECT_EQ(not_found, 3u) << again.out;
  expect_no_secret(again.out, "the resource replies", reads);
  EXPECT_NE(again.out.find("项目进度报告"), std::string::npos);

  // The search index, when the server built it: neither the hidden chats'
  // identifiers nor their texts.
  if (fs::exists(cache)) {
    for (const auto& entry : fs::recursive_directory_iterator(cache)) {
      if (entry.is_regular_file()) expect_no_secret(read_all(entry.path()), entry.path().string());
    }
  }
}

TEST(HiddenChats, ASettingThatIsNotAListOfStringsStopsTheServer) {
  for (const json& value : {json("secret@chatroom"), json::array({"a", 1}), json(nullptr), json::object()}) {
    TempDir dir;
    HistoryBuilder b = history_with_hidden_chats();
    b.options.config_extra = {{"mcp_hidden_chats", value}};
    ASSERT_TRUE(b.write(dir.path()).ok());
    const auto out = testsupport::run_server({"--config", (dir.path() / "config.json").string()},
                                             request(1, "tools/list", json::object()));
    EXPECT_EQ(out.exit_code, 1) << value.dump();
    EXPECT_EQ(out.out, "") << value.dump();
    EXPECT_NE(out.err.find("mcp_hidden_chats 必须是字符串列表"), std::string::npos) << out.err;
  }
}

}  // namespace
}  // namespace morvane
