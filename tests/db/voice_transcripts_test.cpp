/*
 * Exercises load_transcripts against real SQLite files in a temporary folder. Tests seed
 * voice_stt.db with exec, read it back through load, which builds a fresh McpContext on the
 * decrypted folder, and use query_text to inspect what the load left on disk. A load also has a
 * side effect under test: it creates or upgrades the voice_stt schema in a file that exists, yet
 * leaves a missing file missing. Tests that insert rows into the full schema therefore create the
 * file first and load once before inserting.
 */
#include "db/voice_transcripts.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;

// A data root of its own per test: <tmp>/<unique>/decrypted, with voice_stt.db
// (when a test creates it) next to where message_all.db would be.
class TranscriptStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("morvane_stt_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(std::random_device{}()));
    // Creates the folders but not voice_stt.db, so a test decides whether the store exists at all.
    fs::create_directories(root_ / "decrypted");
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path store() const { return root_ / "voice_stt.db"; }

  // Runs SQL on voice_stt.db, creating the file.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    // A failed ASSERT returns from exec alone; the calling test carries on.
    ASSERT_EQ(sqlite3_open(store().string().c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  // Joins the first column of the result rows, with a bar after each row: two rows 'a' and NULL
  // give "a|<null>|". A statement that does not prepare gives an empty string.
  std::string query_text(const std::string& sql) {
    sqlite3* db = nullptr;
    // Read-only without the create flag, so inspecting a missing store cannot bring it into being.
    // The check is EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(sqlite3_open_v2(store().string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* t = sqlite3_column_text(st, 0);
        out += t ? reinterpret_cast<const char*>(t) : "<null>";
        out += "|";
      }
    }
    // The statement must be finalized first, since sqlite3_close refuses a connection that still
    // has one open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  std::unordered_map<std::int64_t, std::string> load(std::string_view talker) {
    McpContext ctx(root_ / "decrypted");
    auto loaded = load_transcripts(ctx, talker);
    // A failed load is reported here and then becomes an empty map, so tests expecting an empty
    // result also require that the load succeeded.
    EXPECT_TRUE(loaded.ok()) << loaded.error().text();
    return loaded ? std::move(loaded).value() : Transcripts{};
  }

  fs::path root_;
};

TEST_F(TranscriptStore, MissingFileStaysMissing) {
  EXPECT_TRUE(load("room@chatroom").empty());
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(TranscriptStore, SchemaCreatedWordForWord) {
  exec("");  // an existing, empty database file
  EXPECT_TRUE(load("x").empty());
  // sqlite_master keeps the statement's text, so spaces and line breaks inside the parentheses
  // count in this comparison.
  EXPECT_EQ(query_text("SELECT sql FROM sqlite_master WHERE name = 'voice_stt'"),
            "CREATE TABLE voice_stt (\n"
            "                talker TEXT NOT NULL,\n"
            "                server_id INTEGER NOT NULL,\n"
            "                text TEXT,\n"
            "                status TEXT DEFAULT 'pending',\n"
            "                error TEXT,\n"
            "                sender TEXT DEFAULT '',\n"
            "                create_time INTEGER DEFAULT 0,\n"
            "                created_at TEXT DEFAULT (datetime('now')),\n"
            "                updated_at TEXT DEFAULT (datetime('now')), manual_revised INTEGER DEFAULT 0, "
            "revised_text TEXT DEFAULT '', sender_wxid TEXT DEFAULT '', duration_ms INTEGER DEFAULT 0, "
            "index_tried INTEGER DEFAULT 0,\n"
            "                PRIMARY KEY (talker, server_id)\n"
            "            )|");
  EXPECT_EQ(query_text("SELECT sql FROM sqlite_master WHERE name = 'idx_voice_person'"),
            "CREATE INDEX idx_voice_person ON voice_stt(sender_wxid, create_time DESC)|");
  // A second load finds everything in place and changes nothing.
  const std::string before = query_text("SELECT sql FROM sqlite_master ORDER BY name");
  EXPECT_TRUE(load("x").empty());
  EXPECT_EQ(query_text("SELECT sql FROM sqlite_master ORDER BY name"), before);
}

TEST_F(TranscriptStore, FinishedTranscriptsOfOneChat) {
  exec("");
  (void)load("x");
  // Row 2 shows a revision replacing the text, and row 6 a NULL revision falling back to it. Row 7
  // shows that spaces alone count as text. Left out are row 8, whose byte FF is not valid UTF-8,
  // the id 'nine', which an INTEGER column stores as text, and row 10, whose revision is a blob:
  // it does not fall back to 'x'. Id 1 exists in both chats, so the talker must be part of the
  // lookup.
  exec(
      "INSERT INTO voice_stt (talker, server_id, text, status, revised_text) VALUES "
      "('room', 1, 'hello', 'done', ''),"
      "('room', 2, 'hello', 'done', 'fixed'),"
      "('room', 3, 'later', 'pending', ''),"
      "('room', 4, '', 'done', ''),"
      "('room', 5, NULL, 'done', ''),"
      "('room', 6, 'kept', 'done', NULL),"
      "('room', 7, '   ', 'done', ''),"
      "('room', 8, CAST(X'FF' AS TEXT), 'done', ''),"
      "('room', 'nine', 'text id', 'done', ''),"
      "('room', 10, 'x', 'done', X'61'),"
      "('room', 11, 'x', 'failed', ''),"
      "('other', 1, 'other chat', 'done', ''),"
      "('other', 12, 'other chat', 'done', '')");
  const auto map = load("room");
  const std::unordered_map<std::int64_t, std::string> expected = {
      {1, "hello"}, {2, "fixed"}, {6, "kept"}, {7, "   "}};
  EXPECT_EQ(map, expected);
}

// The lookup for one page's messages gives what the whole chat's lookup gives for them.
TEST_F(TranscriptStore, PageLookupMatchesTheChatLookup) {
  exec("");
  (void)load("x");
  exec(
      "INSERT INTO voice_stt (talker, server_id, text, status, revised_text) VALUES "
      "('room', 1, 'hello', 'done', ''),"
      "('room', 2, 'hello', 'done', 'fixed'),"
      "('room', 3, 'later', 'pending', ''),"
      "('room', -4, 'negative', 'done', ''),"
      "('room', 9007199254740993, 'beyond doubles', 'done', ''),"
      "('room', 'nine', 'text id', 'done', ''),"
      "('other', 5, 'other chat', 'done', '')");
  McpContext ctx(root_ / "decrypted");
  const Transcripts chat = load_transcripts(ctx, "room").value();
  // {2, 3, 5} finds just 2, as 3 is pending and 5 belongs to another chat; {1, 1, 2} repeats an id
  // but gives one entry for it. 9007199254740993 is 2^53 + 1, which a double rounds to
  // 9007199254740992, so asking for both shows up any id that passes through floating point.
  std::vector<std::vector<std::int64_t>> pages = {
      {}, {1}, {2, 3, 5}, {1, 1, 2}, {-4, 9007199254740993, 9007199254740992, 0}, {INT64_MIN, INT64_MAX}};
  std::vector<std::int64_t> full_page;  // as many messages as one page can hold
  for (std::int64_t id = 500; id > 0; --id) full_page.push_back(id);
  pages.push_back(full_page);
  for (const auto& ids : pages) {
    std::unordered_map<std::int64_t, std::string> expected;
    for (std::int64_t id : ids) {
      if (auto it = chat.find(id); it != chat.end()) expected.insert(*it);
    }
    EXPECT_EQ(load_transcripts(ctx, "room", ids).value(), expected) << ids.size();
  }
  // A fixed value, because the loop above compares two lookups and would also pass if both came
  // back empty.
  EXPECT_EQ(load_transcripts(ctx, "room", {2}).value().at(2), "fixed");
}

TEST_F(TranscriptStore, OldSchemaGainsColumns) {
  exec("CREATE TABLE voice_stt (talker TEXT NOT NULL, server_id INTEGER NOT NULL, text TEXT, "
       "status TEXT DEFAULT 'pending', PRIMARY KEY (talker, server_id));"
       "INSERT INTO voice_stt VALUES ('room', 1, 'old', 'done'), ('room', 2, 'waiting', 'pending');");
  const auto map = load("room");
  const std::unordered_map<std::int64_t, std::string> expected = {{1, "old"}};
  EXPECT_EQ(map, expected);
  // The missing columns are appended after the four old ones. error, created_at and updated_at,
  // present in a newly created table, are not added to an old one.
  EXPECT_EQ(query_text("SELECT name FROM pragma_table_info('voice_stt')"),
            "talker|server_id|text|status|sender|create_time|manual_revised|revised_text|sender_wxid|duration_ms|"
            "index_tried|");
  // Two rows, neither NULL: the added column's default also applies to rows written before the
  // upgrade.
  EXPECT_EQ(query_text("SELECT revised_text FROM voice_stt ORDER BY server_id"), "||");
}

TEST_F(TranscriptStore, UnreadableFileGivesNothing) {
  {
    std::FILE* f = std::fopen(store().string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a database file, just some text of some length......", f);
    // Closing flushes the buffered text to disk before the load opens the file.
    std::fclose(f);
  }
  EXPECT_TRUE(load("room").empty());
}

}  // namespace
}  // namespace morvane
