// Every tool, with the Nth open, prepare or step of the engine made to fail:
// the reply is either exactly the one of a run without the fault or an
// isError result, an export leaves no file behind when it fails, and the next
// request is answered as if nothing had happened. Runs the line handler in
// this process over the wrapper built with fault injection.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fault_injection.h"
#include "core/message_kind.h"
#include "core/platform.h"
#include "db/discovery.h"
#include "db/own_account.h"
#include "history/history_writer.h"
#include "mcp/server.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using fault_injection::Call;
using fault_injection::Fault;
using fault_injection::Tally;
using history::HistoryBuilder;
using nlohmann::json;
using testsupport::read_file;
using testsupport::TempDir;

constexpr std::int64_t kDay0 = 1767225600;  // 2026-01-01 00:00:00 UTC

// A little of everything the tools read: a named and an unnamed chat room,
// a remark, a blocked chat, a voice message with its transcript, a
// compressed body, and a time stored as text.
void write_history(const fs::path& root) {
  HistoryBuilder b;
  b.contact({.username = "wxid_a", .nick_name = "张三"});
  b.contact({.username = "wxid_b", .nick_name = "李四"});
  b.contact({.username = "wxid_c", .nick_name = "王五"});
  b.contact({.username = "r1@chatroom", .local_type = 2});
  b.contact({.username = "r2@chatroom", .nick_name = "张家群", .local_type = 2});
  b.chat_room({.username = "r1@chatroom", .owner = "wxid_c", .members = {"wxid_owner", "wxid_a", "wxid_b"}});
  b.chat_remark("wxid_b", "小李");
  b.chat_block("wxid_c");
  for (int i = 0; i < 4; ++i) {
    b.message({.talker = "wxid_a", .create_time = kDay0 + 60 * i, .content = "hello " + std::to_string(i)});
    b.message({.talker = "wxid_a", .create_time = kDay0 + 60 * i + 1, .content = "ok", .self = true});
    b.message({.talker = "r1@chatroom", .create_time = kDay0 + 3600 * i, .content = "hello room", .sender = "wxid_a"});
    b.message({.talker = "r2@chatroom", .create_time = kDay0 + 86400 * i, .content = "好", .sender = "wxid_b",
               .body = history::Body::Zstd});
  }
  const auto voice = b.message({.talker = "wxid_a", .create_time = kDay0 + 7200, .content = "<msg/>",
                                .local_type = base_type::kVoice});
  b.transcript({.talker = "wxid_a", .server_id = *voice.server_id, .text = "语音的文字"});
  b.message({.talker = "wxid_b", .create_time = kDay0 + 100, .content = "hello b"});
  b.message({.talker = "wxid_c", .create_time = kDay0 + 200, .content = "hello c"});
  b.sql(history::Store::MessageAll,
        "UPDATE message_all SET create_time = '2026-01-02 10:00:00' WHERE talker = 'wxid_c'");
  ASSERT_TRUE(b.write(root).ok());
}

struct ToolCall {
  const char* name;
  const char* arguments;
};

const ToolCall kCalls[] = {
    {"search_group", R"({"name":"张","kind":"all"})"},
    {"get_messages", R"({"talker":"wxid_a"})"},
    {"get_messages", R"({"talker":"r1@chatroom","per_page":2,"page":2})"},
    {"search_messages", R"({"keyword":"hello"})"},
    {"search_messages", R"({"keyword":"hello+room","page":9})"},
    {"export_messages", R"({"talker":"wxid_a"})"},
    {"export_messages", R"({"talker":"r1@chatroom","format":"markdown"})"},
    {"get_stats", R"({})"},
    {"get_stats", R"({"talker":"r1@chatroom"})"},
};

const int kCodes[] = {SQLITE_CORRUPT, SQLITE_IOERR, SQLITE_BUSY, SQLITE_NOMEM};

std::string request(const ToolCall& call) {
  return json{{"id", 1},
              {"jsonrpc", "2.0"},
              {"method", "tools/call"},
              {"params", {{"name", call.name}, {"arguments", json::parse(call.arguments)}}}}
      .dump();
}

// The export time in a file name and in a Markdown header changes from run
// to run, and so does the export folder; everything else is compared as it is.
std::string without_times(std::string text) {
  text = std::regex_replace(text, std::regex("_[0-9]{8}_[0-9]{6}\\."), "_STAMP.");
  return std::regex_replace(text, std::regex("导出时间：[-0-9: ]+"), "导出时间：TIME");
}

// One tool call's reply, and the files it left in the export folder (name, then contents).
struct Outcome {
  std::string reply;
  std::vector<std::string> files;
};

Outcome outcome(std::string reply, const fs::path& export_dir) {
  // Each session exports into a folder of its own, shown in the reply as
  // text in a result that is itself text in the reply line.
  std::string folder = platform::display_path(export_dir);
  for (int level = 0; level < 2; ++level) {
    const std::string quoted = json(folder).dump();
    folder = quoted.substr(1, quoted.size() - 2);
  }
  for (std::size_t at; (at = reply.find(folder)) != std::string::npos;) reply.replace(at, folder.size(), "EXPORT");
  Outcome out{without_times(reply), {}};
  for (const auto& entry : fs::directory_iterator(export_dir)) {
    out.files.push_back(without_times(entry.path().filename().string()));
    out.files.push_back(without_times(read_file(entry.path())));
    fs::remove(entry.path());
  }
  return out;
}

bool is_error_reply(const std::string& reply) {
  const json r = json::parse(reply);
  return r.contains("result") && r["result"].value("isError", false);
}

// A context as startup builds it, except that the contact directory is left
// for the tools to load: so that its reading is part of every call.
class Session {
 public:
  explicit Session(const fs::path& root) : ctx_(history::decrypted_dir(root)) {
    ctx_.set_own_wxid("wxid_owner");
    scan_databases(ctx_);
    fs::create_directories(export_dir_.path());
    ctx_.export_dir = export_dir_.path();
  }

  Outcome call(const ToolCall& call) {
    const std::optional<std::string> reply = handle_line(request(call), ctx_);
    EXPECT_TRUE(reply.has_value());
    return outcome(reply.value_or(""), export_dir_.path());
  }

 private:
  McpContext ctx_;
  TempDir export_dir_;
};

TEST(EngineFaults, EveryToolRepliesExactlyOrWithAnError) {
  TempDir root;
  write_history(root.path());

  for (const ToolCall& call : kCalls) {
    SCOPED_TRACE(std::string(call.name) + " " + call.arguments);
    Session counted(root.path());
    fault_injection::start(std::nullopt);
    const Outcome expected = counted.call(call);
    const Tally calls = fault_injection::stop();
    ASSERT_FALSE(is_error_reply(expected.reply)) << expected.reply;
    ASSERT_GT(calls.opens + calls.prepares + calls.steps, 0);

    std::size_t errors = 0;
    for (const auto& [kind, count] : {std::pair{Call::Open, calls.opens}, std::pair{Call::Prepare, calls.prepares},
                                      std::pair{Call::Step, calls.steps}}) {
      for (std::int64_t n = 1; n <= count; ++n) {
        for (const int code : kCodes) {
          SCOPED_TRACE("call kind " + std::to_string(static_cast<int>(kind)) + ", n " + std::to_string(n) +
                       ", code " + std::to_string(code));
          Session session(root.path());
          fault_injection::start(Fault{kind, n, code});
          const Outcome faulty = session.call(call);
          const Tally seen = fault_injection::stop();
          EXPECT_TRUE(seen.fired);
          if (is_error_reply(faulty.reply)) {
            ++errors;
            // The engine's own text for the fault reaches the client.
            EXPECT_NE(faulty.reply.find(sqlite3_errstr(code)), std::string::npos) << faulty.reply;
            EXPECT_TRUE(faulty.files.empty()) << faulty.files.front();
          } else {
            EXPECT_EQ(faulty.reply, expected.reply);
            EXPECT_EQ(faulty.files, expected.files);
          }
          const Outcome next = session.call(call);
          EXPECT_EQ(next.reply, expected.reply);
          EXPECT_EQ(next.files, expected.files);
        }
      }
    }
    // Faults that the call shrugs off are the exception: the reads that matter fail it.
    EXPECT_GT(errors, 0u);
  }
}

// The account's own identifier from the chat rooms it owns: a store failure
// is an error, never "no identifier" (which would show the owner's messages
// as someone else's); startup then leaves it to the first directory load,
// whose call fails or answers as if startup had found it.
TEST(EngineFaults, OwnAccountIsFoundOrTheFailureShown) {
  TempDir root;
  HistoryBuilder b;
  b.options.own_wxid = "wxid_roomowner001";
  b.contact({.username = "wxid_roomowner001", .nick_name = "本人"});
  b.contact({.username = "wxid_a", .nick_name = "张三"});
  b.contact({.username = "r1@chatroom", .local_type = 2});
  b.chat_room({.username = "r1@chatroom", .owner = "wxid_roomowner001", .members = {"wxid_roomowner001", "wxid_a"}});
  b.message({.talker = "r1@chatroom", .create_time = kDay0, .content = "hi", .sender = "wxid_a"});
  ASSERT_TRUE(b.write(root.path()).ok());
  const fs::path decrypted = history::decrypted_dir(root.path());

  fault_injection::start(std::nullopt);
  ASSERT_EQ(wxid_from_room_owners(decrypted).value(), "wxid_roomowner001");
  const Tally calls = fault_injection::stop();
  for (const auto& [kind, count] : {std::pair{Call::Open, calls.opens}, std::pair{Call::Prepare, calls.prepares},
                                    std::pair{Call::Step, calls.steps}}) {
    for (std::int64_t n = 1; n <= count; ++n) {
      for (const int code : kCodes) {
        fault_injection::start(Fault{kind, n, code});
        const auto own = wxid_from_room_owners(decrypted);
        fault_injection::stop();
        if (own) {
          EXPECT_EQ(*own, "wxid_roomowner001") << n << " " << code;
        } else {
          EXPECT_EQ(own.error().detail, sqlite3_errstr(code)) << n << " " << code;
        }
      }
    }
  }

  // The room is named after its members other than the account.
  const ToolCall page = {"get_messages", R"({"talker":"r1@chatroom"})"};
  auto reply = [&page](McpContext& ctx) { return handle_line(request(page), ctx).value_or(""); };
  McpContext found(decrypted);
  found.set_own_wxid("wxid_roomowner001");
  scan_databases(found);
  const std::string expected = reply(found);
  ASSERT_NE(expected.find("\\\"session\\\": \\\"张三\\\""), std::string::npos) << expected;

  McpContext unsettled(decrypted);
  unsettled.set_own_wxid(std::nullopt, false);
  scan_databases(unsettled);
  fault_injection::start(Fault{Call::Open, 1, SQLITE_BUSY});
  const std::string failed = reply(unsettled);
  fault_injection::stop();
  EXPECT_TRUE(is_error_reply(failed)) << failed;
  EXPECT_EQ(reply(unsettled), expected);
}

}  // namespace
}  // namespace morvane
