// A damaged store, end to end. Each round copies a written history, damages
// one store file (message_all.db, contact.dec.db, chat_meta.db, voice_stt.db
// or an account's message database) by flipping bytes in its pages, zeroing a
// page, cutting it short or changing its header, starts the server on the
// copy and calls every tool. The server never dies and writes no sanitizer
// report, every request gets exactly one reply in order, and no store file
// changes except voice_stt.db, whose schema the server keeps up to date.
//
// The rounds and their damage follow from a fixed seed. More rounds, or
// another seed, on demand (tests/e2e/damaged_store.sh):
//   MORVANE_DAMAGE_ROUNDS=500 MORVANE_DAMAGE_SEED=7 build-sanitize/damaged_store_test
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ProcessOutput;
using testsupport::TempDir;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The store files a round damages, relative to the data root.
const std::vector<fs::path> kStores = {
    "database/message_all.db",
    "database/decrypted/contact/contact.dec.db",
    "database/chat_meta.db",
    "database/voice_stt.db",
    "database/decrypted/message/message_0.dec.db",
};

enum class Damage { FlipBytes, ZeroPage, Truncate, Header };
const char* const kDamageNames[] = {"byte flips", "zeroed page", "truncation", "header bytes"};

// The page size a database header states (bytes 16 and 17; 1 means 65536).
std::size_t page_size(const std::string& db) {
  if (db.size() < 100) return 4096;
  const std::size_t v = (static_cast<unsigned char>(db[16]) << 8) | static_cast<unsigned char>(db[17]);
  return v == 1 ? 65536 : (v >= 512 ? v : 4096);
}

// Damages `db` in place; returns what was done, for the failure message.
std::string damage(std::string& db, Damage kind, std::mt19937_64& rng) {
  auto below = [&rng](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const std::size_t page = page_size(db);
  const std::size_t pages = std::max<std::size_t>(1, db.size() / page);
  std::ostringstream what;
  switch (kind) {
    case Damage::FlipBytes: {
      // Bytes of a few pages, the schema page included.
      const std::size_t flips = 1 + below(48);
      for (std::size_t i = 0; i < flips; ++i) {
        const std::size_t at = below(pages) * page + below(page);
        if (at >= db.size()) continue;
        db[at] = static_cast<char>(db[at] ^ static_cast<char>(1 + below(255)));
        what << at << ' ';
      }
      return "flipped bytes at " + what.str();
    }
    case Damage::ZeroPage: {
      const std::size_t p = below(pages);
      std::fill(db.begin() + static_cast<std::ptrdiff_t>(p * page),
                db.begin() + static_cast<std::ptrdiff_t>(std::min(db.size(), (p + 1) * page)), '\0');
      return "zeroed page " + std::to_string(p + 1);
    }
    case Damage::Truncate: {
      // At a page boundary or anywhere.
      const std::size_t size = rng() % 2 == 0 ? below(pages) * page : below(db.size());
      db.resize(size);
      return "cut to " + std::to_string(size) + " bytes";
    }
    case Damage::Header: {
      // Page size, format versions, reserved bytes, page count, freelist,
      // schema cookie and format, encoding, and the rest of the first 100 bytes.
      const std::size_t changes = 1 + below(4);
      for (std::size_t i = 0; i < changes && db.size() >= 100; ++i) {
        const std::size_t at = 16 + below(84);
        db[at] = static_cast<char>(rng());
        what << at << ' ';
      }
      return "header bytes at " + what.str();
    }
  }
  return {};
}

// Every file under the database directory, by path, except voice_stt.db and its journal.
std::map<fs::path, std::string> store_files(const fs::path& root) {
  std::map<fs::path, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root / "database")) {
    if (!e.is_regular_file() || e.path().filename().string().starts_with("voice_stt.db")) continue;
    files[e.path()] = read_file(e.path());
  }
  return files;
}

std::string call(int id, const std::string& tool, const json& arguments) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

// The store's most active chat room and one-to-one chat.
std::pair<std::string, std::string> busiest_chats(const fs::path& message_all) {
  std::string room, direct;
  sqlite3* db = nullptr;
  sqlite3_open_v2(platform::path_to_utf8(message_all).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT talker FROM message_all GROUP BY talker ORDER BY COUNT(*) DESC", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW && (room.empty() || direct.empty())) {
    const std::string talker = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    std::string& slot = talker.ends_with("@chatroom") ? room : direct;
    if (slot.empty() && talker != "filehelper") slot = talker;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return {room, direct};
}

class DamagedStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pristine_ = new TempDir();
    const ProcessOutput made = testsupport::run_process(
        MORVANE_MAKE_HISTORY_PATH, {platform::path_to_utf8(pristine_->path()), "--messages", "3000", "--chats", "12",
                                    "--contacts", "40", "--seed", "11"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete pristine_;
    pristine_ = nullptr;
  }

  static TempDir* pristine_;
};

TempDir* DamagedStore::pristine_ = nullptr;

TEST_F(DamagedStore, EveryToolAnswersAndNoStoreFileChanges) {
  const fs::path root = pristine_->path();
  for (const fs::path& store : kStores) ASSERT_TRUE(fs::exists(root / store)) << store;
  const auto [room, direct] = busiest_chats(root / kStores[0]);
  ASSERT_FALSE(room.empty() || direct.empty());

  const std::vector<std::string> requests = {
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
      R"({"id":2,"jsonrpc":"2.0","method":"tools/list"})",
      call(3, "search_group", {{"name", "群"}}),
      call(4, "search_group", {{"name", "a"}, {"kind", "all"}}),
      call(5, "get_messages", {{"talker", room}, {"per_page", 50}}),
      call(6, "get_messages", {{"talker", direct}, {"page", 2}, {"per_page", 20}, {"start", "2024-06-01"}}),
      call(7, "search_messages", {{"keyword", "的 了"}}),
      call(8, "search_messages", {{"keyword", "会议+(明天 今天)"}, {"per_page", 10}}),
      call(9, "export_messages", {{"talker", room}}),
      call(10, "export_messages", {{"talker", direct}, {"format", "markdown"}}),
      call(11, "get_stats", json::object()),
      call(12, "get_stats", {{"talker", room}}),
      call(13, "get_stats", {{"talker", direct}, {"start", "2025-01-01"}, {"end", "2025-06-30"}}),
      R"({"id":14,"jsonrpc":"2.0","method":"ping"})",
  };
  std::string input;
  for (const std::string& r : requests) input += r + "\n";

  const std::uint64_t rounds = env_number("MORVANE_DAMAGE_ROUNDS", 40);
  std::uint64_t rounds_with_errors = 0;
  const std::uint64_t seed = env_number("MORVANE_DAMAGE_SEED", 20260101);
  for (std::uint64_t round = 0; round < rounds; ++round) {
    std::mt19937_64 rng(seed * 1000003 + round);
    const fs::path& store = kStores[round % kStores.size()];
    const auto kind = static_cast<Damage>(round / kStores.size() % 4);
    TempDir scratch;
    // A folder that does not exist yet: copying into an existing one fails on Windows.
    const fs::path copy = scratch / "root";
    fs::copy(root, copy, fs::copy_options::recursive);
    std::string bytes = read_file(copy / store);
    const std::string what = damage(bytes, kind, rng);
    write_file(copy / store, bytes);
    SCOPED_TRACE("round " + std::to_string(round) + " (seed " + std::to_string(seed) + "): " + store.string() +
                 ", " + kDamageNames[static_cast<int>(kind)] + ": " + what);

    const std::map<fs::path, std::string> before = store_files(copy);

    const ProcessOutput r = testsupport::run_server(
        {"--config", platform::path_to_utf8(copy / "config.json"), "--data-root", platform::path_to_utf8(copy)}, input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      ASSERT_EQ(r.err.find(report), std::string::npos) << r.err;
    }
    std::istringstream lines(r.out);
    std::string line;
    int expected_id = 1;
    bool tool_error = false;
    while (std::getline(lines, line)) {
      const json reply = json::parse(line, nullptr, false);
      ASSERT_FALSE(reply.is_discarded()) << line;
      ASSERT_EQ(reply.value("id", -1), expected_id) << line;
      ASSERT_TRUE(reply.contains("result")) << line;
      if (expected_id >= 3 && expected_id <= 13) {
        ASSERT_TRUE(reply["result"]["isError"].is_boolean()) << line;
        ASSERT_TRUE(reply["result"]["content"][0]["text"].is_string()) << line;
        tool_error = tool_error || reply["result"]["isError"].get<bool>();
      }
      ++expected_id;
    }
    ASSERT_EQ(expected_id, static_cast<int>(requests.size()) + 1) << "every request gets one reply";
    rounds_with_errors += tool_error ? 1 : 0;

    const std::map<fs::path, std::string> after = store_files(copy);
    ASSERT_EQ(after.size(), before.size()) << "no store file is added or removed";
    for (const auto& [path, bytes_before] : before) {
      ASSERT_TRUE(after.count(path) != 0 && after.at(path) == bytes_before) << path << " changed";
    }
  }
  std::printf("%llu damaged rounds, %llu with a tool error\n", static_cast<unsigned long long>(rounds),
              static_cast<unsigned long long>(rounds_with_errors));
  EXPECT_GT(rounds_with_errors, 0u) << "the damage reaches the tools";
}

// A page of message_all.db zeroed, as a disk or a copy can leave it: every
// tool answers exactly as on the undamaged store or with isError, never with
// figures or lists made of the rows read before the damage. The index is off,
// so that every search reads the store itself.
TEST_F(DamagedStore, ZeroedPageGivesTheExactReplyOrAnError) {
  const fs::path root = pristine_->path();
  const auto [room, direct] = busiest_chats(root / kStores[0]);
  std::string input;
  int id = 0;
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, json>>{
           {"search_group", {{"name", "a"}, {"kind", "all"}}},
           {"get_messages", {{"talker", room}, {"per_page", 500}}},
           {"get_messages", {{"talker", direct}, {"page", 2}, {"per_page", 20}}},
           {"search_messages", {{"keyword", "的"}}},
           {"search_messages", {{"keyword", "好+明天"}, {"per_page", 5}}},
           {"export_messages", {{"talker", room}}},
           {"get_stats", json::object()},
           {"get_stats", {{"talker", room}}},
           {"get_stats", {{"talker", direct}}},
       }) {
    input += call(++id, tool, arguments) + "\n";
  }
  // Tool results by id, with the data root and the export time taken out.
  auto results = [&input](const fs::path& copy) {
    json config = json::parse(read_file(copy / "config.json"));
    config["mcp_search_index"] = false;
    write_file(copy / "config.json", config.dump());
    const ProcessOutput r = testsupport::run_server(
        {"--config", platform::path_to_utf8(copy / "config.json"), "--data-root", platform::path_to_utf8(copy)}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<json> out;
    std::istringstream lines(r.out);
    std::string line;
    const std::string at = json(platform::display_path(copy)).dump();
    while (std::getline(lines, line)) {
      json result = json::parse(line)["result"];
      std::string& text = result["content"][0]["text"].get_ref<std::string&>();
      for (std::size_t p; (p = text.find(at.substr(1, at.size() - 2))) != std::string::npos;) {
        text.replace(p, at.size() - 2, "ROOT");
      }
      text = std::regex_replace(text, std::regex("_[0-9]{8}_[0-9]{6}\\."), "_STAMP.");
      out.push_back(result);
    }
    return out;
  };
  auto copy_of_root = [&root](const TempDir& scratch) {
    const fs::path copy = scratch / "root";
    fs::copy(root, copy, fs::copy_options::recursive);
    return copy;
  };

  const TempDir undamaged;
  const std::vector<json> expected = results(copy_of_root(undamaged));
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(id));
  for (const json& result : expected) ASSERT_FALSE(result["isError"].get<bool>()) << result;

  const std::string store = read_file(root / kStores[0]);
  const std::size_t page = page_size(store);
  const std::size_t pages = store.size() / page;
  std::size_t errors = 0;
  for (const std::size_t at : {pages / 4, pages / 3, pages / 2, 2 * pages / 3, 3 * pages / 4}) {
    SCOPED_TRACE("zeroed page " + std::to_string(at + 1) + " of " + std::to_string(pages));
    const TempDir scratch;
    const fs::path copy = copy_of_root(scratch);
    std::string bytes = store;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at * page),
              bytes.begin() + static_cast<std::ptrdiff_t>((at + 1) * page), '\0');
    write_file(copy / kStores[0], bytes);
    const std::vector<json> got = results(copy);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i]["isError"].get<bool>()) {
        ++errors;
      } else {
        EXPECT_EQ(got[i], expected[i]) << "request " << i + 1;
      }
    }
  }
  EXPECT_GT(errors, 0u) << "the damage reaches the tools";
}

}  // namespace
}  // namespace morvane
