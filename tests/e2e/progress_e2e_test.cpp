// Runs the built server on a generated history with tool calls that ask for
// progress and checks its standard output line by line: every line one whole
// JSON-RPC message with members in name order, each call's notifications
// after the previous reply and before its own, carrying its token exactly as
// sent, with figures that only grow; and replies that are byte for byte those
// of the same calls without a token.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite_connection.h"
#include "core/sqlite_columns.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using nlohmann::json;
using testsupport::ProcessOutput;
using testsupport::TempDir;

// A tools/call line; `token_text` is put in as JSON text, as a client could send it.
std::string call(int id, const std::string& tool, const json& arguments, const std::optional<std::string>& token_text) {
  std::string line = R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","method":"tools/call","params":{)";
  if (token_text) line += R"("_meta":{"progressToken":)" + *token_text + "},";
  return line + R"("arguments":)" + arguments.dump() + R"(,"name":")" + tool + R"("}})";
}

// The chat room with the most messages.
std::string busiest_room(const std::filesystem::path& store) {
  auto conn = open(store, OpenMode::ReadOnlyQueryOnly);
  EXPECT_TRUE(conn.ok());
  auto st = prepare(*conn,
                    "SELECT talker FROM message_all WHERE talker LIKE '%@chatroom' "
                    "GROUP BY talker ORDER BY COUNT(*) DESC LIMIT 1");
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(st->step(), Step::Row);
  return column::text_or_empty(*st, 0);
}

TEST(Progress, NotificationsComeBeforeTheirReplyAndChangeNoReply) {
  TempDir root;
  const ProcessOutput made = testsupport::run_process(
      MORVANE_MAKE_HISTORY_PATH,
      {root.path().string(), "--messages", "20000", "--chats", "12", "--contacts", "40", "--seed", "5"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string room = busiest_room(root / "database" / "message_all.db");
  ASSERT_FALSE(room.empty());

  const std::string huge = "\"" + std::string(100000, 'k') + "\"";
  struct Call {
    std::string tool;
    json arguments;
    std::optional<std::string> token;  // JSON text
    bool notified;                     // whether a token was understood
  };
  // Each call with a token is followed by the same call without one.
  const std::vector<Call> calls = {
      {"get_stats", json::object(), R"("统计\"令牌\\")", true},
      {"search_messages", {{"keyword", "的 了"}}, "9223372036854775807", true},
      {"search_messages", {{"keyword", "会议"}}, "-9223372036854775808", true},
      {"get_stats", {{"talker", room}}, "0", true},
      {"export_messages", {{"talker", room}, {"format", "markdown"}}, huge, true},
      {"get_messages", {{"talker", room}}, R"("no progress here")", false},
      {"search_messages", {{"keyword", "的"}}, "1.5", false},
      {"search_messages", {{"keyword", "的"}}, "null", false},
      {"get_stats", json::object(), R"({"id":1})", false},
      {"search_messages", {{"keyword", "的"}}, "18446744073709551616", false},
  };
  std::string input;
  int id = 0;
  for (const Call& c : calls) {
    input += call(++id, c.tool, c.arguments, c.token) + "\n";
    input += call(++id, c.tool, c.arguments, std::nullopt) + "\n";
  }
  input += R"({"id":"end","method":"ping"})" "\n";

  const ProcessOutput r = testsupport::run_server({"--config", (root / "config.json").string()}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("\n"));

  std::map<int, std::vector<json>> notices;  // by the id of the reply they came before
  std::map<int, std::string> results;        // the reply's result as written
  std::vector<json> waiting;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    const json message = json::parse(line, nullptr, false);
    ASSERT_FALSE(message.is_discarded()) << line.substr(0, 200);
    EXPECT_EQ(line, message.dump()) << "members in name order, compact";
    ASSERT_EQ(message["jsonrpc"], "2.0");
    if (message.contains("method")) {
      ASSERT_EQ(message["method"], "notifications/progress");
      ASSERT_FALSE(message.contains("id"));
      waiting.push_back(message["params"]);
      continue;
    }
    if (message["id"] == "end") {
      EXPECT_TRUE(waiting.empty()) << "no notification without a call";
      continue;
    }
    const int reply_id = message["id"].get<int>();
    notices[reply_id] = std::move(waiting);
    waiting.clear();
    const std::string head = R"({"id":)" + std::to_string(reply_id) + ",";
    ASSERT_TRUE(line.starts_with(head));
    results[reply_id] = line.substr(head.size());
  }
  ASSERT_EQ(results.size(), 2 * calls.size());

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    const int with = static_cast<int>(2 * i + 1);
    SCOPED_TRACE(c.tool + " " + c.token->substr(0, 40));
    EXPECT_TRUE(notices[with + 1].empty()) << "nothing without a token";
    if (c.tool != "export_messages") {
      EXPECT_EQ(results[with], results[with + 1]) << "the reply does not change";
    }
    const json result = json::parse("{" + results[with])["result"];
    ASSERT_FALSE(result["isError"].get<bool>()) << result.dump();
    if (!c.notified) {
      EXPECT_TRUE(notices[with].empty());
      continue;
    }
    const std::vector<json>& got = notices[with];
    ASSERT_FALSE(got.empty()) << "the first is sent at the start";
    EXPECT_EQ(got.front()["progress"], 0);
    double last = -1;
    for (const json& p : got) {
      EXPECT_EQ(p["progressToken"].dump(), json::parse(*c.token).dump()) << "the token as sent";
      EXPECT_GT(p["progress"].get<double>(), last);
      last = p["progress"].get<double>();
      if (c.tool == "search_messages") {
        EXPECT_FALSE(p.contains("total"));
      } else if (c.tool == "get_stats") {
        EXPECT_EQ(p["total"], 2);
        EXPECT_LE(last, 2);
      } else {
        const json exported = json::parse(result["content"][0]["text"].get<std::string>());
        EXPECT_EQ(p["total"], exported["expected_total"]);
        EXPECT_LE(last, exported["messages"].get<double>());
      }
    }
  }
}

}  // namespace
}  // namespace morvane
