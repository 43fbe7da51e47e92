#include "db/discovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/platform.h"
#include "history/history_writer.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using history::HistoryBuilder;
using testsupport::TempDir;

// SessionIndex with paths relative to the decrypted directory, after
// checking that every table is the talker's hashed table name.
std::map<std::string, std::vector<std::string>> sessions_of(const McpContext& ctx) {
  // The base ends in a separator, so cutting it off leaves a relative path without a leading
  // slash.
  const std::string base = platform::path_to_utf8(ctx.decrypted_dir) + platform::path_separator();
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [talker, refs] : ctx.sessions) {
    // The order of the refs is kept, so comparing the result also checks the order of the files. A
    // talker with an empty list would leave no entry in out.
    for (const TableRef& r : refs) {
      EXPECT_EQ(r.table, message_table_name(talker)) << talker;
      EXPECT_EQ(r.db_path.rfind(base, 0), 0u) << r.db_path;
      // Relative paths are compared in the generic form ("/" between parts).
      const auto relative = platform::path_from_utf8(r.db_path.substr(base.size())).generic_u8string();
      // In C++20 the u8 string holds char8_t, which does not convert to std::string, hence the
      // copy through iterators.
      out[talker].push_back(std::string(relative.begin(), relative.end()));
    }
  }
  return out;
}

std::string db_key(const McpContext& ctx, const std::string& rel) {
  // The keys of name2id are compared as text, so the separators must take the platform's form, as
  // in the paths the scan stores.
  return platform::path_to_utf8((ctx.decrypted_dir / platform::path_from_utf8(rel)).make_preferred());
}

// The whole user name is hashed, including a suffix such as "@chatroom", and the hex digits must
// be lower case.
TEST(MessageTableName, LowercaseHexMd5OfTheUtf8Bytes) {
  struct Case {
    const char* user;
    const char* table;
  } cases[] = {
      {"", "Msg_d41d8cd98f00b204e9800998ecf8427e"},
      {"wxid_a", "Msg_760a035862d241e0579f5fee73365e0c"},
      {"张三", "Msg_615db57aa314529aaa0fbe95b3e95bd3"},
      {"12345678@chatroom", "Msg_119a8175743562ed4ca81c079875e884"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_table_name(c.user), c.table) << c.user;
}

TEST(ScanDatabases, WhichFilesAreCollectedAndInWhichOrder) {
  TempDir root;
  HistoryBuilder b;
  auto msg = [&b](const char* talker, const char* db) {
    b.message({.talker = talker, .create_time = 1700000000, .content = "hi", .db = db});
  };
  // Visited in path order: "a/…" before "message/…" whatever the walk's order.
  msg("wxid_a", "message/message_0.dec.db");
  msg("wxid_a", "a/message_9.dec.db");
  msg("wxid_deep", "x/y/z/message_4.dec.db");
  // The names from here to old_message_5 must all be passed over: the fts and resource stores, a
  // capital M, a missing ".dec" and a foreign prefix. Each has a talker of its own, so a file
  // taken by mistake shows up as an extra session.
  msg("wxid_fts", "message/message_fts.dec.db");
  msg("wxid_res", "message/message_resource_0.dec.db");
  msg("wxid_capital", "message/Message_2.dec.db");
  msg("wxid_nodec", "message/message_3.db");
  msg("wxid_prefix", "message/old_message_5.dec.db");
  msg("gh_biz", "message/biz_message_0.dec.db");
  msg("gh_mixed", "message/biz_message_0.dec.db");
  msg("gh_mixed", "message/message_0.dec.db");
  ASSERT_TRUE(b.write(root.path()).ok());
  // This file has an acceptable name but cannot be read as a database; the scan must pass over it
  // and still deliver the others.
  ASSERT_TRUE(testsupport::write_file(history::decrypted_dir(root.path()) / "message/message_7.dec.db",
                                  "not a database, only text"));

  McpContext ctx(history::decrypted_dir(root.path()));
  scan_databases(ctx);

  const std::map<std::string, std::vector<std::string>> expected = {
      {"wxid_a", {"a/message_9.dec.db", "message/message_0.dec.db"}},
      {"wxid_deep", {"x/y/z/message_4.dec.db"}},
      {"gh_biz", {"message/biz_message_0.dec.db"}},
      {"gh_mixed", {"message/biz_message_0.dec.db", "message/message_0.dec.db"}},
  };
  EXPECT_EQ(sessions_of(ctx), expected);
  // gh_mixed also has a table in an ordinary message file, so only gh_biz counts as a talker found
  // in biz files alone.
  EXPECT_EQ(ctx.biz_only, BizOnlyTalkers({"gh_biz"}));

  // Comparing the full set of paths also proves that the rejected files and the unreadable
  // message_7 leave no numbering behind.
  std::set<std::string> numbered;
  for (const auto& [path, ids] : ctx.name2id) numbered.insert(path);
  EXPECT_EQ(numbered, (std::set<std::string>{db_key(ctx, "a/message_9.dec.db"), db_key(ctx, "message/message_0.dec.db"),
                                             db_key(ctx, "message/biz_message_0.dec.db"),
                                             db_key(ctx, "x/y/z/message_4.dec.db")}));
  const auto& ids = ctx.name2id.at(db_key(ctx, "message/message_0.dec.db"));
  // The owner gets id 1, and the talkers follow in the order in which their messages were added to
  // this file.
  EXPECT_EQ(ids, (std::unordered_map<std::int64_t, std::string>{{1, "wxid_owner"}, {2, "wxid_a"}, {3, "gh_mixed"}}));
}

TEST(ScanDatabases, MessageTableRules) {
  TempDir root;
  HistoryBuilder b;
  b.message({.talker = "wxid_plain", .create_time = 1, .content = "hi"});
  const std::string db = "message/message_0.dec.db";
  // Adds a user to Name2Id and, unless create is empty, a table for it, so that each user breaks
  // one rule at most.
  auto add = [&](const std::string& user, const std::string& create) {
    b.account_sql(db, "INSERT INTO Name2Id (user_name) VALUES ('" + user + "')");
    if (!create.empty()) b.account_sql(db, create);
  };
  const auto table = [](const char* user) { return "\"" + message_table_name(user) + "\""; };
  // Column names are matched without regard to case, so this table is accepted. The next two each
  // lack one of the two needed columns, as "createtime" is not create_time.
  add("wxid_upper", "CREATE TABLE " + table("wxid_upper") + " (local_id, MESSAGE_CONTENT, Create_Time)");
  add("wxid_nocontent", "CREATE TABLE " + table("wxid_nocontent") + " (local_id, create_time)");
  add("wxid_notime", "CREATE TABLE " + table("wxid_notime") + " (message_content, createtime)");
  add("wxid_notable", "");
  // substr(4) drops "Msg_" so that the right hash can follow a lower-case prefix; unlike column
  // names, the table prefix is case-sensitive.
  add("wxid_lower", "CREATE TABLE \"msg_" + message_table_name("wxid_lower").substr(4) +
                        "\" (message_content, create_time)");
  // Odd table names are listed and checked without harm.
  b.account_sql(db, "CREATE TABLE \"Msg_a\"\"); DROP TABLE Name2Id; --\" (message_content, create_time)");
  b.account_sql(db, "CREATE TABLE \"Msg_\" (message_content, create_time)");
  // A message table nobody's user name hashes to is never reachable.
  b.account_sql(db, "CREATE TABLE Msg_0123 (message_content, create_time)");
  ASSERT_TRUE(b.write(root.path()).ok());

  McpContext ctx(history::decrypted_dir(root.path()));
  scan_databases(ctx);
  const std::map<std::string, std::vector<std::string>> expected = {
      {"wxid_plain", {db}},
      {"wxid_upper", {db}},
  };
  EXPECT_EQ(sessions_of(ctx), expected);
  // The owner, wxid_plain and the five added users make 7. The numbering lists users whether or
  // not they have a usable table, and a full count also shows that the odd table name did not lose
  // Name2Id.
  EXPECT_EQ(ctx.name2id.at(db_key(ctx, db)).size(), 7u);
}

// One unreadable row discards the numbering of the whole file, including the good rows before it.
// Without user names no table of that file can be tied to a talker, so wxid_bad vanishes while the
// other file is unaffected.
TEST(ScanDatabases, Name2IdIsReadStrictly) {
  struct Case {
    const char* name;
    const char* bad_row;
  } cases[] = {
      {"NULL user name", "INSERT INTO Name2Id (user_name) VALUES (NULL)"},
      {"integer user name", "INSERT INTO Name2Id (user_name) VALUES (7)"},
      {"blob user name", "INSERT INTO Name2Id (user_name) VALUES (X'776964')"},
      {"invalid UTF-8", "INSERT INTO Name2Id (user_name) VALUES (CAST(X'77FF' AS TEXT))"},
      {"no table", "DROP TABLE Name2Id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    HistoryBuilder b;
    b.message({.talker = "wxid_good", .create_time = 1, .content = "hi", .db = "message/message_0.dec.db"});
    b.message({.talker = "wxid_bad", .create_time = 1, .content = "hi", .db = "message/message_1.dec.db"});
    b.account_sql("message/message_1.dec.db", c.bad_row);
    ASSERT_TRUE(b.write(root.path()).ok());

    McpContext ctx(history::decrypted_dir(root.path()));
    scan_databases(ctx);
    const std::map<std::string, std::vector<std::string>> expected = {{"wxid_good", {"message/message_0.dec.db"}}};
    EXPECT_EQ(sessions_of(ctx), expected);
    // The file has message tables, so its (empty) numbering is kept.
    const Name2IdMaps* maps = &ctx.name2id;
    ASSERT_EQ(maps->count(db_key(ctx, "message/message_1.dec.db")), 1u);
    EXPECT_TRUE(maps->at(db_key(ctx, "message/message_1.dec.db")).empty());
    EXPECT_EQ(maps->at(db_key(ctx, "message/message_0.dec.db")).size(), 2u);
  }
}

// Both Name2Id rows hash to the same table, which must still be listed once, or its messages would
// be read twice.
TEST(ScanDatabases, DuplicateUserNamesRecordATableOnce) {
  TempDir root;
  HistoryBuilder b;
  b.message({.talker = "wxid_a", .create_time = 1, .content = "hi"});
  b.account_sql("message/message_0.dec.db", "INSERT INTO Name2Id (user_name) VALUES ('wxid_a')");
  ASSERT_TRUE(b.write(root.path()).ok());
  McpContext ctx(history::decrypted_dir(root.path()));
  scan_databases(ctx);
  const std::map<std::string, std::vector<std::string>> expected = {{"wxid_a", {"message/message_0.dec.db"}}};
  EXPECT_EQ(sessions_of(ctx), expected);
}

TEST(ScanDatabases, MissingDirectoryGivesEmptyResultsAndEmptiesTheDirectory) {
  TempDir root;
  HistoryBuilder b;
  b.contact({.username = "wxid_a", .nick_name = "张三"});
  ASSERT_TRUE(b.write(root.path()).ok());
  McpContext ctx(history::decrypted_dir(root.path()));
  ASSERT_TRUE(ctx.contacts().ok());
  ASSERT_FALSE(ctx.loaded_so_far().directory.empty());
  std::filesystem::remove_all(ctx.decrypted_dir);
  ctx.sessions.emplace("stale", std::vector<TableRef>{});
  scan_databases(ctx);
  EXPECT_TRUE(ctx.sessions.empty());
  EXPECT_TRUE(ctx.name2id.empty());
  EXPECT_TRUE(ctx.biz_only.empty());
  EXPECT_TRUE(ctx.loaded_so_far().directory.empty());
}

TEST(ScanDatabases, FollowsDirectoryLinksWithoutLooping) {
#ifdef _WIN32
  GTEST_SKIP() << "directory links need privileges on Windows";
#endif
  TempDir root;
  HistoryBuilder b;
  b.message({.talker = "wxid_a", .create_time = 1, .content = "hi"});
  ASSERT_TRUE(b.write(root.path()).ok());
  TempDir elsewhere;
  HistoryBuilder other;
  // The file lies directly in the linked directory, so it is found only if the scan follows the
  // link.
  other.message({.talker = "wxid_linked", .create_time = 1, .content = "hi", .db = "message_8.dec.db"});
  ASSERT_TRUE(other.write(elsewhere.path()).ok());

  const auto dec = history::decrypted_dir(root.path());
  std::error_code ec;
  std::filesystem::create_directory_symlink(history::decrypted_dir(elsewhere.path()), dec / "linked", ec);
  ASSERT_FALSE(ec) << ec.message();
  // This link leads back to the directory being scanned. A walk that did not notice would go round
  // in circles or list message_0 a second time under message/loop.
  std::filesystem::create_directory_symlink(dec, dec / "message" / "loop", ec);
  ASSERT_FALSE(ec) << ec.message();

  McpContext ctx(dec);
  scan_databases(ctx);
  const std::map<std::string, std::vector<std::string>> expected = {
      {"wxid_a", {"message/message_0.dec.db"}},
      {"wxid_linked", {"linked/message_8.dec.db"}},
  };
  EXPECT_EQ(sessions_of(ctx), expected);
}

// The byte FF never occurs in valid UTF-8, so that path cannot be stored as text. The second file
// has a non-ASCII but valid name and must be kept, which shows that only undecodable names are
// skipped.
TEST(ScanDatabases, FileNamesThatAreNotUnicodeAreSkipped) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows file names are UTF-16";
#endif
  TempDir root;
  HistoryBuilder b;
  b.message({.talker = "wxid_a", .create_time = 1, .content = "hi", .db = "message/message_\xFF.dec.db"});
  b.message({.talker = "wxid_b", .create_time = 1, .content = "hi", .db = "message/message_好.dec.db"});
  ASSERT_TRUE(b.write(root.path()).ok());
  McpContext ctx(history::decrypted_dir(root.path()));
  scan_databases(ctx);
  const std::map<std::string, std::vector<std::string>> expected = {{"wxid_b", {"message/message_好.dec.db"}}};
  EXPECT_EQ(sessions_of(ctx), expected);
}

}  // namespace
}  // namespace morvane
