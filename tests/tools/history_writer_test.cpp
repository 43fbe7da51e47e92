/*
 * Writes small histories with HistoryBuilder into temporary roots and reads the resulting files
 * back with plain SQL. Most checks go through rows, which turns a query result into strings, so
 * that a whole table can be compared with a literal list. The tests cover the agreement between
 * the merged message table and the account's own databases, the config, contact, room and
 * transcript data, and the older transcript schema.
 */
#include "history/history_writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/room_members.h"
#include "core/sqlite_connection.h"
#include "core/sqlite_columns.h"
#include "core/platform.h"
#include "db/discovery.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using history::HistoryBuilder;
using testsupport::TempDir;

// All rows of `sql` as text, columns joined by "|" (NULL as "NULL", blobs as "blob:<n>").
std::vector<std::string> rows(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> out;
  auto conn = open(db, OpenMode::ReadOnly);
  EXPECT_TRUE(conn.ok());
  if (!conn) return out;
  auto st = prepare(*conn, sql);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text());
  if (!st) return out;
  while (st->step() == Step::Row) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st->get()); ++i) {
      if (i > 0) row += "|";
      // The type is asked for before the text, since sqlite3_column_text can convert the value and
      // leave its type undefined. NULL has its own case because its text would be a null pointer.
      switch (sqlite3_column_type(st->get(), i)) {
        case SQLITE_NULL: row += "NULL"; break;
        case SQLITE_BLOB: row += "blob:" + std::to_string(sqlite3_column_bytes(st->get(), i)); break;
        default: row += reinterpret_cast<const char*>(sqlite3_column_text(st->get(), i));
      }
    }
    out.push_back(row);
  }
  return out;
}

// Three room messages cover a received, an own and a compressed body; a fourth goes to a second
// message database. The stores must then agree on ids, times and table names.
TEST(HistoryWriter, MessagesAgreeAcrossStores) {
  TempDir root;
  HistoryBuilder b;
  b.options.own_wxid = "wxid_me";
  b.message({.talker = "r@chatroom", .create_time = 10, .content = "大家好", .sender = "wxid_a"});
  b.message({.talker = "r@chatroom", .create_time = 20, .content = "我来了", .self = true});
  b.message({.talker = "r@chatroom", .create_time = 30, .content = "压缩", .sender = "wxid_b",
             .body = history::Body::Zstd});
  b.message({.talker = "wxid_a", .create_time = 5, .content = "hi", .db = "message/message_1.dec.db"});
  ASSERT_TRUE(b.write(root.path()).ok());
  const auto db = history::database_dir(root.path());
  const auto account = history::decrypted_dir(root.path()) / "message" / "message_0.dec.db";

  // Compares the names in table order, so a column that is added, renamed or moved fails here.
  EXPECT_EQ(rows(db / "message_all.db", "SELECT name FROM pragma_table_info('message_all')"),
            (std::vector<std::string>{"talker", "local_id", "server_id", "local_type", "sort_seq", "create_time",
                                      "real_sender_id", "status", "message_content", "media_file", "recalled",
                                      "orig_type", "source_table", "recall_time", "recall_text", "alt_content",
                                      "alt_type"}));
  // The name found in source_table must also be that of the real table in the account database,
  // which the query on local_id below opens by it.
  const std::string room_table = message_table_name("r@chatroom");
  // sort_seq is the time in milliseconds: create_time 10 gives 10000. The sender's name and ":\n"
  // precede the text of received room messages, while the own message has no such prefix. The
  // compressed body is checked by its length only, against a frame made from the same prefixed
  // text.
  EXPECT_EQ(rows(db / "message_all.db",
                 "SELECT talker, local_id, server_id, sort_seq, real_sender_id, message_content, media_file, "
                 "recalled, orig_type, source_table FROM message_all WHERE talker = 'r@chatroom' ORDER BY local_id"),
            (std::vector<std::string>{
                "r@chatroom|1|1001|10000|3|wxid_a:\n大家好|NULL|0|NULL|" + room_table,
                "r@chatroom|2|1002|20000|1|我来了|NULL|0|NULL|" + room_table,
                "r@chatroom|3|1003|30000|4|blob:" +
                    std::to_string(history::zstd_frame("wxid_b:\n压缩").size()) + "|NULL|0|NULL|" + room_table}));
  // These rowids are the numbers used as real_sender_id. The own account has 1 although its
  // message comes second, the room takes 2, and the senders follow as 3 and 4; hence the ids 3, 1
  // and 4 in the message rows.
  EXPECT_EQ(rows(account, "SELECT rowid, user_name FROM Name2Id"),
            (std::vector<std::string>{"1|wxid_me", "2|r@chatroom", "3|wxid_a", "4|wxid_b"}));
  EXPECT_EQ(rows(account, "SELECT local_id, real_sender_id, create_time FROM \"" + room_table + "\""),
            (std::vector<std::string>{"1|3|10", "2|1|20", "3|4|30"}));
  // Each talker has one row with the time and body of its last message: 30 and the compressed body
  // for the room, 5 and "hi" for wxid_a. The latter shows that messages from the second database
  // count too.
  EXPECT_EQ(rows(db / "message_all.db", "SELECT * FROM session_summary ORDER BY talker"),
            (std::vector<std::string>{
                "r@chatroom|3|30|1|blob:" + std::to_string(history::zstd_frame("wxid_b:\n压缩").size()),
                "wxid_a|1|5|1|hi"}));

  // The length check above says nothing about the content, so the compressed body is read once
  // more through message_body, which has to give back the prefixed text.
  auto body = [&] {
    auto conn = open(db / "message_all.db", OpenMode::ReadOnly);
    auto st = prepare(*conn, "SELECT message_content FROM message_all WHERE local_id = 3 AND talker = 'r@chatroom'");
    EXPECT_EQ(st->step(), Step::Row);
    return column::message_body(*st, 0);
  }();
  EXPECT_EQ(body, "wxid_b:\n压缩");
}

// One history carries a contact, a room and a transcript, and each is read from its own database
// after the single write.
TEST(HistoryWriter, ConfigContactsRoomsAndTranscripts) {
  TempDir root;
  HistoryBuilder b;
  b.options.config_extra = {{"data_dir", "C:\\xwechat_files\\wxid_x_1a2b"}, {"my_wxid", ""}};
  b.contact({.username = "wxid_a", .nick_name = "张三", .local_type = 3});
  b.chat_room({.username = "r@chatroom", .owner = "wxid_a", .members = {"wxid_a", "wxid_b"}});
  b.transcript({.talker = "wxid_a", .server_id = 7, .text = "你好"});
  ASSERT_TRUE(b.write(root.path()).ok());

  std::ifstream in(root / "config.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const auto cfg = nlohmann::json::parse(text.str());
  // The root is compared as an absolute path, the form the writer puts into the config; the extra
  // keys must stand beside it unchanged.
  EXPECT_EQ(cfg.at("data_root"), platform::path_to_utf8(std::filesystem::absolute(root.path())));
  EXPECT_EQ(cfg.at("my_wxid"), "");
  EXPECT_EQ(cfg.at("data_dir"), "C:\\xwechat_files\\wxid_x_1a2b");

  const auto contact_db = history::decrypted_dir(root.path()) / "contact" / "contact.dec.db";
  // Only three fields were set. The remaining columns must hold empty text or 0, for a NULL would
  // show up as "NULL".
  EXPECT_EQ(rows(contact_db, "SELECT * FROM contact"),
            (std::vector<std::string>{"wxid_a|张三||||3|0|0|0|0"}));
  auto conn = open(contact_db, OpenMode::ReadOnly);
  ASSERT_TRUE(conn.ok());
  auto st = prepare(*conn, "SELECT ext_buffer FROM chat_room");
  ASSERT_EQ(st->step(), Step::Row);
  // The members are stored as one blob, so the check decodes it with room_members and expects both
  // names in the order given.
  EXPECT_EQ(room_members(column::bytes_or_empty(*st, 0)), (std::vector<std::string>{"wxid_a", "wxid_b"}));

  const auto voice = history::database_dir(root.path()) / "voice_stt.db";
  // The builder was given no status, so "done" is what the writer fills in by itself.
  EXPECT_EQ(rows(voice, "SELECT talker, server_id, text, status, revised_text FROM voice_stt"),
            (std::vector<std::string>{"wxid_a|7|你好|done|"}));
  EXPECT_EQ(rows(voice, "SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'idx_voice_person'").size(),
            1u);
}

// Asks for the older schema and adds no transcript; the database must still be written, as rows
// opens it read-only.
TEST(HistoryWriter, OriginalTranscriptSchemaLacksLaterColumns) {
  TempDir root;
  HistoryBuilder b;
  b.options.voice_stt = history::VoiceSttSchema::Original;
  ASSERT_TRUE(b.write(root.path()).ok());
  const auto voice = history::database_dir(root.path()) / "voice_stt.db";
  EXPECT_EQ(rows(voice, "SELECT name FROM pragma_table_info('voice_stt') WHERE name = 'revised_text'").size(), 0u);
}

}  // namespace
}  // namespace morvane
