// A busy store, end to end: the desktop application writes message_all.db
// while the server reads it. A writer's lock shorter than the busy timeout is
// waited for; a longer one gives a clean tool error with the engine's locked
// text, and the first calls after it load what they could not (the contact
// directory included). In WAL mode, a page and an export read while rows are
// added and removed agree with their own counts. A store replaced between two calls is
// read anew, or fails cleanly when the new file is no database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "history/history_writer.h"
#include "support/server_session.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using history::HistoryBuilder;
using nlohmann::json;
using testsupport::ProcessOutput;
using testsupport::ServerSession;
using testsupport::TempDir;

constexpr std::int64_t kDay0 = 1767225600;  // 2026-01-01 00:00:00 UTC

std::string call(const std::string& tool, const json& arguments) {
  return json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

struct ToolReply {
  bool is_error = true;
  std::string text;
  json result;  // the text read as JSON when the call succeeded
};

ToolReply tool_reply(const std::string& line) {
  ToolReply r;
  const json reply = json::parse(line, nullptr, false);
  if (reply.is_discarded() || !reply.contains("result")) {
    r.text = "no tool reply: " + line;
    return r;
  }
  r.is_error = reply["result"]["isError"].get<bool>();
  r.text = reply["result"]["content"][0]["text"].get<std::string>();
  if (!r.is_error) r.result = json::parse(r.text);
  return r;
}

// A history of one person's chat, `count` messages whose text starts with `word`.
void write_history(const fs::path& root, int count, const std::string& word) {
  HistoryBuilder b;
  b.contact({.username = "wxid_alice", .nick_name = "Alice", .remark = "爱丽丝"});
  for (int i = 0; i < count; ++i) {
    b.message({.talker = "wxid_alice", .create_time = kDay0 + i * 60, .content = word + " " + std::to_string(i)});
  }
  auto written = b.write(root);
  ASSERT_TRUE(written.ok()) << written.error();
}

// A connection of the test that plays the desktop application. Like it, it
// waits a while for readers (the server's index builder reads in the
// background) before it gives up on a lock.
class Writer {
 public:
  explicit Writer(const fs::path& db) {
    sqlite3_open(db.c_str(), &db_);
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Writer() { sqlite3_close(db_); }
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> server_args(const fs::path& root) { return {"--config", (root / "config.json").string()}; }

TEST(BusyStore, ShortLockIsWaitedFor) {
  TempDir tmp;
  write_history(tmp.path(), 30, "消息");
  ServerSession server(server_args(tmp.path()));
  ASSERT_NE(server.request(R"({"id":0,"method":"ping"})"), "");

  Writer writer(history::database_dir(tmp.path()) / "message_all.db");
  ASSERT_TRUE(writer.exec("BEGIN EXCLUSIVE"));
  std::thread release([&writer] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    writer.exec("COMMIT");
  });
  const auto started = std::chrono::steady_clock::now();
  const ToolReply page = tool_reply(server.request(call("get_messages", {{"talker", "wxid_alice"}, {"per_page", 5}})));
  const auto waited = std::chrono::steady_clock::now() - started;
  release.join();

  ASSERT_FALSE(page.is_error) << page.text;
  EXPECT_EQ(page.result["total"], 30);
  EXPECT_EQ(page.result["returned"], 5);
  EXPECT_GE(waited, std::chrono::milliseconds(900)) << "the call waited for the lock";
  EXPECT_EQ(server.finish().exit_code, 0);
}

TEST(BusyStore, LockLongerThanTheBusyTimeoutFailsCleanly) {
  TempDir tmp;
  write_history(tmp.path(), 30, "消息");
  // Locked before the server starts: its directory load cannot read the message figures.
  auto writer = std::make_unique<Writer>(history::database_dir(tmp.path()) / "message_all.db");
  ASSERT_TRUE(writer->exec("BEGIN EXCLUSIVE"));
  ServerSession server(server_args(tmp.path()));

  const ToolReply locked = tool_reply(server.request(call("get_messages", {{"talker", "wxid_alice"}})));
  EXPECT_TRUE(locked.is_error);
  EXPECT_EQ(locked.text, "读取消息失败: 数据处理错误: database is locked");

  writer.reset();  // the writer ends
  const ToolReply found = tool_reply(server.request(call("search_group", {{"name", "爱丽丝"}, {"kind", "private"}})));
  ASSERT_FALSE(found.is_error) << found.text;
  ASSERT_EQ(found.result["results"].size(), 1u) << found.text;
  EXPECT_EQ(found.result["results"][0]["talker"], "wxid_alice");
  EXPECT_EQ(found.result["results"][0]["msg_count"], 30) << "the figures of the load after the lock";

  const ToolReply page = tool_reply(server.request(call("get_messages", {{"talker", "wxid_alice"}, {"per_page", 1}})));
  ASSERT_FALSE(page.is_error) << page.text;
  EXPECT_EQ(page.result["session"], "爱丽丝");
  EXPECT_EQ(page.result["messages"][0]["sender"], "爱丽丝");
  EXPECT_EQ(server.finish().exit_code, 0);
}

TEST(BusyStore, WalReadsAgreeWithTheirCountsWhileRowsAreWritten) {
  TempDir tmp;
  write_history(tmp.path(), 1500, "消息");
  const fs::path store = history::database_dir(tmp.path()) / "message_all.db";
  Writer writer(store);
  ASSERT_TRUE(writer.exec("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(writer.exec("PRAGMA synchronous=OFF"));

  // The chat has 1500 messages, then 1600 with 100 newer ones, then 1500 again, and so on.
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer_thread([&] {
    while (!stop) {
      writer.exec("INSERT INTO message_all SELECT talker, local_id + 1000000, server_id, local_type, sort_seq, "
                  "create_time + 1000000, real_sender_id, status, message_content, media_file, recalled, orig_type, "
                  "source_table, recall_time, recall_text, alt_content, alt_type FROM message_all "
                  "WHERE talker = 'wxid_alice' AND local_id <= 100");
      writer.exec("DELETE FROM message_all WHERE local_id > 1000000");
      writes += 2;
    }
  });

  ServerSession server(server_args(tmp.path()));
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The page after the first 1500 rows, newest first: empty in a store of
    // 1500 messages, and full in one of 1600.
    const ToolReply page = tool_reply(
        server.request(call("get_messages", {{"talker", "wxid_alice"}, {"page", 16}, {"per_page", 100}})));
    ASSERT_FALSE(page.is_error) << page.text;
    const std::int64_t total = page.result["total"];
    EXPECT_TRUE(total == 1500 || total == 1600) << total;
    EXPECT_EQ(page.result["returned"], total - 1500) << "the page and its total come from one state of the store";

    const ToolReply exported = tool_reply(server.request(call("export_messages", {{"talker", "wxid_alice"}})));
    ASSERT_FALSE(exported.is_error) << exported.text;
    EXPECT_EQ(exported.result["expected_total"], exported.result["messages"]);
    std::ifstream file(exported.result["file"].get<std::string>());
    int lines = 0;
    for (std::string line; std::getline(file, line);) ++lines;
    EXPECT_EQ(lines, exported.result["messages"]);
  }
  stop = true;
  writer_thread.join();
  EXPECT_GT(writes.load(), 80) << "the store changed while it was read";
  EXPECT_EQ(server.finish().exit_code, 0);
}

TEST(BusyStore, ReplacedStoreIsReadAnewOrFailsCleanly) {
  TempDir tmp, newer;
  write_history(tmp.path(), 3, "旧消息");
  write_history(newer.path(), 5, "新消息");
  const fs::path store = history::database_dir(tmp.path()) / "message_all.db";
  ServerSession server(server_args(tmp.path()));
  const std::string page_request = call("get_messages", {{"talker", "wxid_alice"}});

  const ToolReply before = tool_reply(server.request(page_request));
  ASSERT_FALSE(before.is_error) << before.text;
  EXPECT_EQ(before.result["total"], 3);

  fs::rename(history::database_dir(newer.path()) / "message_all.db", store);
  const ToolReply after = tool_reply(server.request(page_request));
  ASSERT_FALSE(after.is_error) << after.text;
  EXPECT_EQ(after.result["total"], 5);
  ASSERT_EQ(after.result["messages"].size(), 5u);
  for (const json& m : after.result["messages"]) EXPECT_TRUE(m["content"].get<std::string>().starts_with("新消息"));

  // A file that is no database takes its place.
  const fs::path junk = tmp / "junk.db";
  std::ofstream(junk, std::ios::binary) << std::string(8192, 'x');
  fs::rename(junk, store);
  const ToolReply broken = tool_reply(server.request(page_request));
  EXPECT_TRUE(broken.is_error);
  EXPECT_TRUE(broken.text.starts_with("读取消息失败: ")) << broken.text;
  EXPECT_EQ(server.request(R"({"id":2,"method":"ping"})"), R"({"id":2,"jsonrpc":"2.0","result":{}})");

  const ProcessOutput end = server.finish();
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

}  // namespace
}  // namespace morvane
