// Cancellation and the end of input, end to end: a tools/call that the
// client cancels, or that is still running half a second after the client
// closed the server's input, gets no reply and no further progress, leaves no
// export file, and the requests after it are answered as usual; quick calls
// written before the end are answered. A writer's lock on the store
// holds the export at its first read, longer than the test runs, so that
// nothing here depends on timing: only a call that stops waiting lets the
// answers come.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// A chat of 3000 messages; the search index is off, so that only the call
// under test reads the store.
fs::path write_history(const fs::path& root) {
  HistoryBuilder b;
  b.contact({.username = "wxid_alice", .nick_name = "Alice"});
  for (int i = 0; i < 3000; ++i) {
    b.message({.talker = "wxid_alice", .create_time = kDay0 + i * 60, .content = "消息 " + std::to_string(i)});
  }
  b.options.config_extra = json{{"mcp_search_index", false}};
  auto written = b.write(root);
  EXPECT_TRUE(written.ok()) << written.error();
  return root / "config.json";
}

// The desktop application holding a writer's lock on message_all.db.
class Lock {
 public:
  explicit Lock(const fs::path& db) {
    sqlite3_open(db.string().c_str(), &db_);
    held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Lock() { sqlite3_close(db_); }
  bool held() const { return held_; }
  void release() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

const std::string kExport =
    R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"progressToken":"p"},"name":"export_messages","arguments":{"talker":"wxid_alice"}}})";
const std::string kPong = R"({"id":6,"jsonrpc":"2.0","result":{}})";

bool export_dir_is_empty(const fs::path& root) {
  const fs::path dir = root / "export" / "mcp";
  return !fs::exists(dir) || fs::is_empty(dir);
}

// A started server that has answered a first ping, and the desktop
// application's lock on its store, taken once the server is ready.
class Cancellation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.request(R"({"id":0,"method":"ping"})"), R"({"id":0,"jsonrpc":"2.0","result":{}})");
    lock_.emplace(history::database_dir(tmp_.path()) / "message_all.db");
    ASSERT_TRUE(lock_->held());
  }

  TempDir tmp_;
  ServerSession server_{{"--config", write_history(tmp_.path()).string()}};
  std::optional<Lock> lock_;
};

TEST_F(Cancellation, CancelledCallGetsNothingAndTheNextIsAnswered) {
  ASSERT_TRUE(server_.send(kExport));
  // Cancelling an unknown request, and one that has already ended, is ignored.
  ASSERT_TRUE(server_.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":0}})"));
  ASSERT_TRUE(server_.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"5"}})"));
  ASSERT_TRUE(server_.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,"reason":"stop"}})"));
  ASSERT_TRUE(server_.send(R"({"id":6,"method":"ping"})"));
  // The ping is answered while the lock is still held: the export stopped
  // waiting for it (or never started).
  EXPECT_EQ(server_.next_line(), kPong);
  lock_->release();

  // The same export, not cancelled, is answered in full.
  ASSERT_TRUE(server_.send(kExport));
  std::string line;
  do {
    line = server_.next_line();
  } while (line.find("notifications/progress") != std::string::npos);
  const json reply = json::parse(line, nullptr, false);
  ASSERT_FALSE(reply.is_discarded()) << line;
  EXPECT_EQ(reply["id"], 5);
  EXPECT_EQ(reply["result"]["isError"], false) << line;

  const ProcessOutput end = server_.finish();
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(end.out, "");
  const fs::path dir = tmp_.path() / "export" / "mcp";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "only the answered export";
}

TEST_F(Cancellation, EndOfInputStopsTheRunningCall) {
  ASSERT_TRUE(server_.send(kExport));
  ASSERT_TRUE(server_.send(R"({"id":7,"method":"tools/call","params":{"name":"get_stats","arguments":{}}})"));
  // The process ends while the lock is still held: the export stopped waiting for it.
  const ProcessOutput end = server_.finish();
  lock_->release();
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(end.out, "") << "neither tool call is answered";
  EXPECT_TRUE(export_dir_is_empty(tmp_.path()));
  // Standard error says which call was stopped, and why.
  EXPECT_NE(end.err.find("[MorvaneMcp] 输入已结束，调用 export_messages（id 5）在结束后 500 毫秒内未完成，已停止，没有回复\n"),
            std::string::npos)
      << end.err;
}

// A client that writes its requests and closes the input at once still gets
// every reply of calls that end soon: a tool call may run for half a second
// after the end of input.
TEST(EndOfInput, QuickCallsWrittenBeforeTheEndAreAnswered) {
  TempDir tmp;
  const fs::path config = write_history(tmp.path());
  const std::string input =
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_stats","arguments":{}}})"
      "\n"
      R"({"id":2,"jsonrpc":"2.0","method":"ping"})"
      "\n"
      R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"name":"search_messages","arguments":{"keyword":"消息 29"}}})"
      "\n";
  const ProcessOutput end = testsupport::run_process(testsupport::server_path(), {"--config", config.string()}, input);
  EXPECT_EQ(end.exit_code, 0);
  std::vector<json> replies;
  std::size_t from = 0;
  for (std::size_t at; (at = end.out.find('\n', from)) != std::string::npos; from = at + 1) {
    replies.push_back(json::parse(end.out.substr(from, at - from)));
  }
  ASSERT_EQ(replies.size(), 3u) << end.out;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(replies[i]["id"], i + 1);
  EXPECT_FALSE(replies[0]["result"].value("isError", false));
  EXPECT_FALSE(replies[2]["result"].value("isError", false));
  EXPECT_NE(replies[2].dump().find("消息 2999"), std::string::npos);
}

}  // namespace
}  // namespace morvane
