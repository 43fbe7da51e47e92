/*
 * Checks how rows of message_all become message records and search hits. Each test puts SQL
 * literals into an in-memory table, steps a statement to the row and hands it to the reader. The
 * cases separate the lenient columns, where odd values turn into replacement text or defaults,
 * from the strict ones, where a wrong storage class or range fails the whole row. Search hits also
 * get a session name from the contact directory and, in chat rooms, a sender split off the text.
 */
#include "db/records.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zstd.h>

#include <string>
#include <utility>

namespace morvane {
namespace {

// Serves both the table definition and the select list, so the nth value of a test row is the nth
// column read. The talker stands before these in the table and is not selected.
constexpr const char* kColumns =
    "local_id, server_id, local_type, sort_seq, create_time, real_sender_id, status, message_content, "
    "media_file, recalled, orig_type, source_table, recall_time, recall_text, alt_content, alt_type";

// An in-memory message_all with untyped columns, so that each test row can
// carry any storage class.
Connection message_table() {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  Connection conn(raw);
  // A column without a type has no affinity, so SQLite stores '1' as text and 5.0 as a real
  // number. In an INTEGER column both would be converted to integers, and the rows meant to fail
  // would be read without error.
  const std::string create = std::string("CREATE TABLE message_all (talker, ") + kColumns + ")";
  EXPECT_EQ(sqlite3_exec(raw, create.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  return conn;
}

// Hex of a zstd frame of `plain`, for an X'…' literal.
std::string zstd_hex(const std::string& plain) {
  std::string frame(ZSTD_compressBound(plain.size()), '\0');
  // The buffer has the worst-case size; cutting it to the returned length keeps unused zero bytes
  // out of the literal.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 1));
  std::string hex;
  for (unsigned char c : frame) {
    hex += "0123456789ABCDEF"[c >> 4];
    hex += "0123456789ABCDEF"[c & 15];
  }
  return hex;
}

// Reads the one row whose sixteen columns are the SQL expressions `values`.
Result<MessageRecord, AppError> read_row(const std::string& values) {
  // A new table for each call, so the select without a WHERE clause finds just this row.
  Connection conn = message_table();
  const std::string insert = std::string("INSERT INTO message_all VALUES ('t', ") + values + ")";
  EXPECT_TRUE(exec(conn, insert.c_str()).ok()) << values;
  auto st = prepare(conn, std::string("SELECT ") + kColumns + " FROM message_all");
  EXPECT_TRUE(st.ok());
  // The reader takes the statement's current row, so the step has to come first.
  EXPECT_EQ(st->step(), Step::Row);
  return read_message_row(*st);
}

// The extremes matter here: 25769803825 is 6 * 2^32 + 49 and would be cut in 32 bits, and
// -2147483648 is the lowest status that fits. The "wxid_a:" prefix stays in the content, since
// this reader does not split off senders.
TEST(ReadMessageRow, ConvertsEveryColumn) {
  auto r = read_row("1, 2, 25769803825, 4, 1700000000, 6, -2147483648, 'wxid_a:\nhi', 'a.jpg', 1, 7, "
                    "'Msg_x', 8, 'recall', 'alt', 9");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->local_id, 1);
  EXPECT_EQ(r->server_id, 2);
  EXPECT_EQ(r->local_type, 25769803825);
  EXPECT_EQ(r->sort_seq, 4);
  EXPECT_EQ(r->create_time, 1700000000);
  EXPECT_EQ(r->real_sender_id, 6);
  EXPECT_EQ(r->status, -2147483648);
  EXPECT_EQ(r->content, "wxid_a:\nhi");
  EXPECT_EQ(r->media_file, "a.jpg");
  EXPECT_TRUE(r->recalled);
  EXPECT_EQ(r->orig_type, 7);
  EXPECT_EQ(r->source_table, "Msg_x");
  EXPECT_EQ(r->recall_time, 8);
  EXPECT_EQ(r->recall_text, "recall");
  EXPECT_EQ(r->alt_content, "alt");
  EXPECT_EQ(r->alt_type, 9);
  // No selected column feeds these three fields, so they keep their empty defaults.
  EXPECT_EQ(r->sender_wxid, "");
  EXPECT_EQ(r->display_text, "");
  EXPECT_FALSE(r->self);

  // The nine columns from message_content on accept NULL and give an empty string, zero or false.
  auto defaults = read_row("1, 2, 3, 4, 5, 6, 2147483647, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL");
  ASSERT_TRUE(defaults.ok()) << defaults.error().text();
  EXPECT_EQ(defaults->status, 2147483647);
  EXPECT_EQ(defaults->content, "");
  EXPECT_EQ(defaults->media_file, "");
  EXPECT_FALSE(defaults->recalled);
  EXPECT_EQ(defaults->orig_type, 0);
  EXPECT_EQ(defaults->source_table, "");
  EXPECT_EQ(defaults->recall_time, 0);
  EXPECT_EQ(defaults->alt_type, 0);
}

// A body that starts with the four zstd magic bytes is decompressed, and a broken frame gives an
// empty text. With only three of them, X'28B52F' is read as text: "(" and "/" survive and the
// invalid byte B5 becomes U+FFFD. Numbers give an empty body. Recalled is true for a nonzero
// integer such as -1, but false for text, reals, blobs and NULL.
TEST(ReadMessageRow, BodyAndRecallNeverFail) {
  struct Case {
    std::string body, recalled;
    std::string content;
    bool is_recalled;
  } cases[] = {
      {"X'" + zstd_hex("你好") + "'", "-1", "你好", true},
      {"X'28B52FFD00'", "0", "", false},
      {"X'28B52F'", "'yes'", "(\xEF\xBF\xBD/", false},
      {"CAST(X'61FF' AS TEXT)", "2.5", "a\xEF\xBF\xBD", false},
      {"42", "X'01'", "", false},
      {"4.5", "NULL", "", false},
  };
  for (const auto& c : cases) {
    auto r = read_row("1, 2, 3, 4, 5, 6, 7, " + c.body + ", NULL, " + c.recalled + ", 0, '', 0, '', '', 0");
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().text();
    EXPECT_EQ(r->content, c.content) << c.body;
    EXPECT_EQ(r->recalled, c.is_recalled) << c.recalled;
  }
}

// Each row has one bad value among valid ones, so the error must come from the named column.
// Integers are not converted from '1' or 5.0, and status fails one step beyond either end of the
// 32-bit range. Unlike the body, media_file is not repaired: invalid UTF-8 fails, and so does a
// blob, even one holding plain "a".
TEST(ReadMessageRow, ConversionFailuresFailTheRow) {
  struct Case {
    const char* column;
    std::string values;
  } cases[] = {
      {"local_id", "'1', 2, 3, 4, 5, 6, 7, 'b', NULL, 0, 0, '', 0, '', '', 0"},
      {"sort_seq", "1, 2, 3, NULL, 5, 6, 7, 'b', NULL, 0, 0, '', 0, '', '', 0"},
      {"create_time", "1, 2, 3, 4, 5.0, 6, 7, 'b', NULL, 0, 0, '', 0, '', '', 0"},
      {"status", "1, 2, 3, 4, 5, 6, 2147483648, 'b', NULL, 0, 0, '', 0, '', '', 0"},
      {"status", "1, 2, 3, 4, 5, 6, -2147483649, 'b', NULL, 0, 0, '', 0, '', '', 0"},
      {"media_file", "1, 2, 3, 4, 5, 6, 7, 'b', CAST(X'FF' AS TEXT), 0, 0, '', 0, '', '', 0"},
      {"media_file", "1, 2, 3, 4, 5, 6, 7, 'b', X'61', 0, 0, '', 0, '', '', 0"},
      {"orig_type", "1, 2, 3, 4, 5, 6, 7, 'b', NULL, 0, '1', '', 0, '', '', 0"},
      {"source_table", "1, 2, 3, 4, 5, 6, 7, 'b', NULL, 0, 0, 12, 0, '', '', 0"},
      {"recall_text", "1, 2, 3, 4, 5, 6, 7, 'b', NULL, 0, 0, '', 0, 1.5, '', 0"},
      {"alt_type", "1, 2, 3, 4, 5, 6, 7, 'b', NULL, 0, 0, '', 0, '', '', 2.0"},
  };
  for (const auto& c : cases) {
    auto r = read_row(c.values);
    ASSERT_FALSE(r.ok()) << c.values;
    EXPECT_EQ(r.error().shown, AppError::Shown::Database) << c.values;
    EXPECT_NE(r.error().detail.find(c.column), std::string::npos) << r.error().detail;
  }
}

Result<SearchHit, AppError> read_hit(const std::string& values, const ContactDirectory& directory) {
  Connection conn = message_table();
  const std::string insert =
      "INSERT INTO message_all (talker, local_id, create_time, local_type, message_content) VALUES (" + values + ")";
  EXPECT_TRUE(exec(conn, insert.c_str()).ok()) << values;
  // The values follow this order, in which create_time comes before local_type, the reverse of
  // kColumns.
  auto st = prepare(conn, "SELECT talker, local_id, create_time, local_type, message_content FROM message_all");
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(st->step(), Step::Row);
  return read_search_hit(*st, directory);
}

// Reading over a record that holds another message leaves none of it behind.
TEST(ReadMessageRow, ReadingOverARecordReplacesEveryField) {
  Connection conn = message_table();
  const std::string second = "11, 12, 13, 14, 15, 16, 17, 'short', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL";
  const std::string insert = "INSERT INTO message_all VALUES ('t', 1, 2, 3, 4, 5, 6, 7, X'" + zstd_hex("压缩的正文") +
                             "', 'a.jpg', 1, 8, 'Msg_x', 9, 'recall', 'alt', 10), ('t', " + second + ")";
  ASSERT_TRUE(exec(conn, insert.c_str()).ok());
  // Without the ordering SQLite would be free to return the short row first, and nothing would be
  // left over to detect.
  auto st = prepare(conn, std::string("SELECT ") + kColumns + " FROM message_all ORDER BY local_id");
  ASSERT_TRUE(st.ok());

  MessageRecord r;
  ASSERT_EQ(st->step(), Step::Row);
  ASSERT_TRUE(read_message_row(*st, r).ok());
  EXPECT_EQ(r.content, "压缩的正文");
  // These fields come from no column, so they are set by hand; the second read has to clear them
  // too.
  r.sender_wxid = "wxid_a";
  r.sender = "名字";
  r.display_text = "shown";
  r.self = true;

  ASSERT_EQ(st->step(), Step::Row);
  ASSERT_TRUE(read_message_row(*st, r).ok());
  // The same row read into a new record supplies the expected numbers.
  auto fresh = read_row(second);
  ASSERT_TRUE(fresh.ok());
  for (const auto& [got, want] :
       {std::pair{r.local_id, fresh->local_id}, {r.server_id, fresh->server_id}, {r.local_type, fresh->local_type},
        {r.sort_seq, fresh->sort_seq}, {r.create_time, fresh->create_time}, {r.real_sender_id, fresh->real_sender_id},
        {std::int64_t{r.status}, std::int64_t{fresh->status}}, {r.orig_type, fresh->orig_type},
        {r.recall_time, fresh->recall_time}, {r.alt_type, fresh->alt_type}}) {
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(r.content, "short");
  EXPECT_FALSE(r.recalled);
  for (const std::string* t : {&r.media_file, &r.source_table, &r.recall_text, &r.alt_content, &r.sender_wxid,
                               &r.sender, &r.display_text}) {
    EXPECT_EQ(*t, "");
  }
  EXPECT_FALSE(r.self);
}

// A text is split at ":" and a newline only when the talker ends in "@chatroom", even if that is
// the whole name; the sender may contain a space, as in "a b". In the chat with wxid_b the same
// text stays whole. A room not in the directory gets a placeholder name, and an unknown person is
// shown by wxid.
TEST(ReadSearchHit, PrefixSplitOnlyInChatRooms) {
  ContactDirectory directory;
  directory["1@chatroom"] = ContactEntry{.username = "1@chatroom", .nick_name = "家人群"};
  directory["wxid_b"] = ContactEntry{.username = "wxid_b", .remark = "小B"};
  struct Case {
    std::string values;
    std::string session, sender_wxid, content;
  } cases[] = {
      {"'1@chatroom', 1, 2, 1, 'wxid_a:\nhello'", "家人群", "wxid_a", "hello"},
      {"'2@chatroom', 1, 2, 10000, 'wxid_a:\n<sysmsg/>'", "未命名群聊", "wxid_a", "<sysmsg/>"},
      {"'2@chatroom', 1, 2, 1, 'no prefix'", "未命名群聊", "", "no prefix"},
      {"'@chatroom', 1, 2, 1, 'a b:\nc'", "未命名群聊", "a b", "c"},
      {"'wxid_b', 1, 2, 1, 'wxid_a:\nhello'", "小B", "", "wxid_a:\nhello"},
      {"'wxid_c', 1, 2, 1, X'" + zstd_hex("zipped") + "'", "wxid_c", "", "zipped"},
  };
  for (const auto& c : cases) {
    auto hit = read_hit(c.values, directory);
    ASSERT_TRUE(hit.ok()) << c.values << ": " << hit.error().text();
    EXPECT_EQ(hit->session, c.session) << c.values;
    EXPECT_EQ(hit->sender_wxid, c.sender_wxid) << c.values;
    EXPECT_EQ(hit->content, c.content) << c.values;
    EXPECT_EQ(hit->local_id, 1);
    EXPECT_EQ(hit->create_time, 2);
  }
}

// The text 'x' is valid in every row, so each failure comes from the talker or one of the
// integers: NULL, invalid UTF-8, a real number, or a number stored as text.
TEST(ReadSearchHit, BadRowsFail) {
  const ContactDirectory directory;
  for (const std::string values : {"NULL, 1, 2, 1, 'x'", "CAST(X'FF' AS TEXT), 1, 2, 1, 'x'", "'t', 1.5, 2, 1, 'x'",
                                   "'t', 1, NULL, 1, 'x'", "'t', 1, 2, '1', 'x'"}) {
    auto hit = read_hit(values, directory);
    EXPECT_FALSE(hit.ok()) << values;
  }
}

}  // namespace
}  // namespace morvane
