#include "core/contact.h"
#include "db/directory_loader.h"
#include "db/room_members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sqlite_connection.h"
#include "history/history_writer.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using history::Contact;
using history::HistoryBuilder;
using history::Store;
using testsupport::TempDir;

// is_chatroom is derived from the user name, so an entry cannot contradict its own name; the flags
// left at their defaults are set by the status test.
ContactEntry entry(std::string username, std::string nick, std::string remark, std::int64_t local_type = 1) {
  ContactEntry e;
  e.username = std::move(username);
  e.nick_name = std::move(nick);
  e.remark = std::move(remark);
  e.local_type = local_type;
  e.is_chatroom = is_chatroom(e.username);
  return e;
}

// The suffix must match exactly and in lower case: "x@CHATROOM" and "abc@openimx" come back
// unchanged, while "@chatroom" with nothing before it still counts as a room. "@kefu.openim" needs
// a check of its own because it does not end in "@openim".
TEST(Naming, FallbackName) {
  struct Case {
    const char* talker;
    const char* name;
  } cases[] = {
      {"", ""},
      {"123@chatroom", "未命名群聊"},
      {"@chatroom", "未命名群聊"},
      {"x@CHATROOM", "x@CHATROOM"},
      {"abc@openim", "企业微信联系人"},
      {"abc@kefu.openim", "企业微信联系人"},
      {"abc@openimx", "abc@openimx"},
      {"wxid_a", "wxid_a"},
      {"filehelper", "filehelper"},
  };
  for (const Case& c : cases) EXPECT_EQ(fallback_name(c.talker), c.name) << c.talker;
}

// The remark comes before the nickname, and the nickname before the fallback. Without either,
// local types 5 to 7 give the same name as an openim suffix, while 4 falls through to the user
// name.
TEST(Naming, DisplayName) {
  struct Case {
    ContactEntry e;
    const char* name;
  } cases[] = {
      {entry("wxid_a", "张三", "老张"), "老张"},
      {entry("wxid_a", "张三", ""), "张三"},
      {entry("wxid_a", "", ""), "wxid_a"},
      {entry("wxid_a", "", "", 5), "企业微信联系人"},
      {entry("wxid_a", "", "", 6), "企业微信联系人"},
      {entry("wxid_a", "", "", 7), "企业微信联系人"},
      {entry("wxid_a", "", "", 4), "wxid_a"},
      {entry("r@chatroom", "", ""), "未命名群聊"},
      {entry("x@kefu.openim", "", "", 1), "企业微信联系人"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_name(c.e), c.name) << c.e.username << "/" << c.e.local_type;
}

// The cases fix the order of the checks: deletion wins over blocking, and blocking over stranger.
// Rooms look at neither the block bit nor verify_flag. 8388608 is 1 << 23, so 8388607 has every
// lower bit set but not that one and stays "normal", and a delete_flag of -1 does not count as
// deleted.
TEST(Naming, FriendStatus) {
  // Takes the entry by value and returns the changed copy, so each case can be written as one
  // expression.
  auto with = [](ContactEntry e, std::int64_t verify, std::int64_t flag, std::int64_t deleted) {
    e.verify_flag = verify;
    e.flag = flag;
    e.delete_flag = deleted;
    return e;
  };
  struct Case {
    ContactEntry e;
    const char* status;
  } cases[] = {
      {with(entry("r@chatroom", "", ""), 0, 0, 1), "deleted"},
      {with(entry("r@chatroom", "", ""), 8, 8388608, 0), "normal"},
      {with(entry("gh_a", "", ""), 8, 0, 1), "unfollowed"},
      {with(entry("gh_a", "", ""), 8, 8388608, 0), "normal"},
      {with(entry("wxid_a", "", ""), 0, 8388608, 1), "deleted"},
      {with(entry("wxid_a", "", ""), 0, 8388608 | 3, 0), "blocked"},
      {with(entry("wxid_a", "", "", 3), 0, 0, 0), "stranger"},
      {with(entry("wxid_a", "", "", 3), 0, 8388608, 0), "blocked"},
      {with(entry("wxid_a", "", ""), 0, 8388607, 0), "normal"},
      {with(entry("wxid_a", "", ""), -1, 0, -1), "normal"},
  };
  // friend_status yields a C string; EXPECT_STREQ compares the characters where EXPECT_EQ would
  // compare pointers.
  for (const Case& c : cases) EXPECT_STREQ(friend_status(c.e), c.status) << c.e.username;
}

// The reader reports no errors: damaged input gives the names found up to that point. A length
// that runs past its member or past the buffer is cut to what is there, as with the name that
// claims 12 bytes and yields the 6 of wxid_a. A skipped field that is too long ends the reading
// instead.
TEST(RoomMembers, ReadsTheMemberListBytes) {
  using namespace std::string_literals;
  // The s suffix matters: some inputs contain a zero byte, at which a std::string built from a
  // plain literal would stop.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> members;
  } cases[] = {
      {"empty", "", {}},
      {"one member", "\x0A\x08\x0A\x06wxid_a"s, {"wxid_a"}},
      {"field 4 is skipped whole", "\x22\x08\x0A\x06wxid_a\x0A\x08\x0A\x06wxid_b"s, {"wxid_b"}},
      {"later field 1 replaces", "\x0A\x10\x0A\x06wxid_a\x0A\x06wxid_c"s, {"wxid_c"}},
      {"varint field skipped", "\x0A\x0A\x10\x05\x0A\x06wxid_a"s, {"wxid_a"}},
      {"other wire type ends the member", "\x0A\x0D\x0D\x01\x02\x03\x04\x0A\x06wxid_a"s, {}},
      {"empty member", "\x0A\x00\x0A\x02\x0A\x00"s, {}},
      {"unknown bytes between entries", "\xFF\x01\x0A\x08\x0A\x06wxid_a"s, {"wxid_a"}},
      {"name cut at the member's end", "\x0A\x08\x0A\x0Cwxid_a\x0A\x08\x0A\x06wxid_b"s, {"wxid_a", "wxid_b"}},
      {"member cut at the buffer's end", "\x0A\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x0A\x02" "ab"s, {"ab"}},
      {"overlong varint", "\x0A\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s, {}},
      {"field 4 longer than the buffer", "\x22\xFF\xFF\xFF\xFF\x0F\x0A\x08\x0A\x06wxid_a"s, {}},
      {"varint cut at the end", "\x0A\x80"s, {}},
      {"invalid UTF-8 name", "\x0A\x04\x0A\x02\xFF\x61"s, {"\xEF\xBF\xBD\x61"}},
      {"written by the history writer", history::encode_room_members({"wxid_a", "张三"}), {"wxid_a", "张三"}},
  };
  for (const Case& c : cases) EXPECT_EQ(room_members(c.bytes), c.members) << c.name;
}

TEST(RoomMembers, TruncatedOrGarbageInputNeverReadsPastTheEnd) {
  const std::vector<std::string> names = {"wxid_first", "wxid_second", "第三"};
  const std::string full = history::encode_room_members(names);
  // The bound is inclusive, so both the empty input and the complete list are tried.
  for (std::size_t n = 0; n <= full.size(); ++n) {
    // A copy of exactly n bytes, so that a read past the end is caught by sanitizers.
    const std::string cut = full.substr(0, n);
    for (const std::string& m : room_members(cut)) {
      // A name cut inside a character ends in U+FFFD; any other is a prefix.
      bool expected = m.find("\xEF\xBF\xBD") != std::string::npos;
      // rfind(m, 0) can match only at position 0, which makes it a starts-with test.
      for (const std::string& name : names) expected = expected || name.rfind(m, 0) == 0;
      EXPECT_TRUE(expected) << n << ": " << m;
    }
  }
  // The fixed seed makes all 2000 rounds the same on every run, so a failure can be repeated.
  std::uint64_t s = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    // Lengths run from 0 to 39; the first round gives 12345 % 40 = 25 bytes.
    const int len = static_cast<int>(s % 40);
    for (int i = 0; i < len; ++i) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      // The top byte is used because the low bits of a generator that wraps at 2^64 repeat after
      // short periods.
      bytes.push_back(static_cast<char>(s >> 56));
    }
    // A bad byte may be replaced by U+FFFD, which takes three bytes in UTF-8, so a name can grow
    // to at most three times the input.
    for (const std::string& m : room_members(bytes)) EXPECT_LE(m.size(), bytes.size() * 3);
  }
}

// The fixture of the directory tests: friends with remarks and nicknames,
// rooms with and without names, and messages for the figures.
HistoryBuilder directory_fixture() {
  HistoryBuilder b;
  b.options.own_wxid = "wxid_me";
  b.contact({.username = "wxid_me", .nick_name = "我自己"});
  b.contact({.username = "wxid_owner1", .nick_name = "群主"});
  b.contact({.username = "wxid_a", .nick_name = "阿甲", .remark = "甲"});
  b.contact({.username = "wxid_b", .nick_name = "阿乙"});
  b.contact({.username = "wxid_c", .nick_name = "", .remark = "丙"});
  b.contact({.username = "wxid_d", .nick_name = "阿丁"});
  b.contact({.username = "wxid_bare", .nick_name = ""});
  b.contact({.username = "x@openim", .nick_name = "", .local_type = 5});
  // Local types 0 and 8 are kinds the directory must leave out. This contact has a nickname and
  // sits in bare@chatroom, so it would name that room if it were let in.
  b.contact({.username = "wxid_zero", .nick_name = "零", .local_type = 0});
  b.contact({.username = "wxid_eight", .nick_name = "八", .local_type = 8});
  // Two rows with one user name: the directory must end up with a single entry carrying the later
  // nickname.
  b.contact({.username = "wxid_dup", .nick_name = "旧名"});
  b.contact({.username = "wxid_dup", .nick_name = "新名"});
  const char* rooms[] = {"big@chatroom", "small@chatroom", "bare@chatroom", "named@chatroom", "remarked@chatroom",
                         "mine@chatroom"};
  for (const char* room : rooms) b.contact({.username = room, .local_type = 2});
  b.sql(Store::Contact, "UPDATE contact SET nick_name = '正式群名' WHERE username = 'named@chatroom'");
  b.sql(Store::Contact, "UPDATE contact SET remark = '备注群' WHERE username = 'remarked@chatroom'");
  // wxid_stranger has no contact row, and enough nameable members follow it to go past the three
  // names a room title holds.
  b.chat_room({.username = "big@chatroom",
               .owner = "wxid_owner1",
               .members = {"wxid_owner1", "wxid_me", "wxid_a", "wxid_stranger", "wxid_b", "wxid_c", "wxid_d"}});
  b.chat_room({.username = "small@chatroom", .owner = "wxid_owner1", .members = {"wxid_a", "wxid_owner1", "wxid_b"}});
  b.chat_room({.username = "bare@chatroom", .owner = "", .members = {"wxid_bare", "x@openim", "wxid_zero"}});
  b.chat_room({.username = "named@chatroom", .owner = "", .members = {"wxid_a", "wxid_b"}});
  b.chat_room({.username = "remarked@chatroom", .owner = "", .members = {"wxid_a", "wxid_b"}});
  // The own account is listed twice, and both places must be left out of the room's name.
  b.chat_room({.username = "mine@chatroom", .owner = "wxid_me", .members = {"wxid_me", "wxid_d", "wxid_me"}});
  // The times are out of order on purpose, so last_time must be the largest value, 300, and not
  // that of the last row, 200.
  b.message({.talker = "wxid_a", .create_time = 100, .content = "1"});
  b.message({.talker = "wxid_a", .create_time = 300, .content = "2"});
  b.message({.talker = "wxid_a", .create_time = 200, .content = "3"});
  b.message({.talker = "big@chatroom", .create_time = 50, .content = "hi", .sender = "wxid_b"});
  return b;
}

// Members are destroyed in reverse order, so ctx goes before the temporary directory its paths
// point into.
struct Loaded {
  TempDir root;
  std::unique_ptr<McpContext> ctx;
};

std::unique_ptr<Loaded> load(const HistoryBuilder& b, const std::optional<std::string>& own = "wxid_me") {
  auto out = std::make_unique<Loaded>();
  auto written = b.write(out->root.path());
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error());
  out->ctx = std::make_unique<McpContext>(history::decrypted_dir(out->root.path()));
  out->ctx->set_own_wxid(own);
  return out;
}

TEST(LoadDirectory, ReadsContactsWithTheirMessageFigures) {
  auto l = load(directory_fixture());
  McpContext& ctx = *l->ctx;
  ASSERT_TRUE(ctx.contacts().ok());
  const ContactDirectory* dir = &ctx.loaded_so_far().directory;
  EXPECT_EQ(dir->count("wxid_zero"), 0u);
  EXPECT_EQ(dir->count("wxid_eight"), 0u);
  EXPECT_EQ(dir->size(), 15u);

  const ContactEntry& a = dir->at("wxid_a");
  EXPECT_EQ(a.msg_count, 3);
  EXPECT_EQ(a.last_time, 300);
  EXPECT_FALSE(a.is_chatroom);
  const ContactEntry& big = dir->at("big@chatroom");
  EXPECT_TRUE(big.is_chatroom);
  EXPECT_EQ(big.msg_count, 1);
  EXPECT_EQ(big.last_time, 50);
  EXPECT_EQ(big.local_type, 2);
  EXPECT_EQ(dir->at("wxid_b").msg_count, 0);
  EXPECT_EQ(dir->at("wxid_dup").nick_name, "新名");
}

TEST(LoadDirectory, NamesUnnamedRoomsAfterTheirMembers) {
  auto l = load(directory_fixture());
  McpContext& ctx = *l->ctx;
  ASSERT_TRUE(ctx.contacts().ok());
  const ContactDirectory* dir = &ctx.loaded_so_far().directory;
  struct Case {
    const char* room;
    const char* nick_name;
    const char* display;
  } cases[] = {
      // owner and own account left out; the stranger is not in the directory
      {"big@chatroom", "甲、阿乙、丙 等", "甲、阿乙、丙 等"},
      {"small@chatroom", "甲、阿乙", "甲、阿乙"},
      // members named only by their user name (or the openim fallback) add nothing
      {"bare@chatroom", "", "未命名群聊"},
      {"named@chatroom", "正式群名", "正式群名"},
      {"remarked@chatroom", "", "备注群"},
      {"mine@chatroom", "阿丁", "阿丁"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    EXPECT_EQ(dir->at(c.room).nick_name, c.nick_name);
    EXPECT_EQ(display_name(dir->at(c.room)), c.display);
  }
}

TEST(LoadDirectory, WithoutOwnAccountOnlyTheOwnerIsLeftOut) {
  HistoryBuilder b = directory_fixture();
  auto l = load(b, std::nullopt);
  ASSERT_TRUE(l->ctx->contacts().ok());
  EXPECT_EQ(l->ctx->loaded_so_far().directory.at("big@chatroom").nick_name, "我自己、甲、阿乙 等");
}

TEST(LoadDirectory, MissingChatRoomTableLeavesRoomsUnnamed) {
  HistoryBuilder b = directory_fixture();
  b.sql(Store::Contact, "DROP TABLE chat_room");
  auto l = load(b);
  ASSERT_TRUE(l->ctx->contacts().ok());
  const ContactDirectory* dir = &l->ctx->loaded_so_far().directory;
  EXPECT_EQ(dir->at("big@chatroom").nick_name, "");
  EXPECT_EQ(display_name(dir->at("big@chatroom")), "未命名群聊");
}

TEST(LoadDirectory, ContactListFailuresAreErrorsAndLeaveItEmpty) {
  struct Case {
    const char* name;
    const char* sql;
    const char* detail;  // expected text after "数据处理错误: ", or "" to check the prefix only
  } cases[] = {
      {"NULL remark", "UPDATE contact SET remark = NULL WHERE username = 'wxid_b'", ""},
      {"integer user name", "UPDATE contact SET username = 5 WHERE username = 'wxid_b'", ""},
      {"missing column", "ALTER TABLE contact DROP COLUMN is_in_chat_room", "no such column: is_in_chat_room"},
      {"missing table", "DROP TABLE contact", "no such table: contact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryBuilder b = directory_fixture();
    b.sql(Store::Contact, c.sql);
    auto l = load(b);
    auto loaded = l->ctx->contacts();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().shown, AppError::Shown::Database);
    if (*c.detail) {
      EXPECT_EQ(loaded.error().text(), std::string("数据处理错误: ") + c.detail);
    }
    EXPECT_TRUE(l->ctx->loaded_so_far().directory.empty());
  }
}

TEST(LoadDirectory, RowsOfOtherKindsAreNotReadEvenWhenBroken) {
  HistoryBuilder b = directory_fixture();
  b.sql(Store::Contact, "UPDATE contact SET remark = NULL WHERE username = 'wxid_zero'");
  auto l = load(b);
  EXPECT_TRUE(l->ctx->contacts().ok());
}

TEST(LoadDirectory, WithoutContactDatabaseStaysEmpty) {
  HistoryBuilder b;
  b.message({.talker = "wxid_a", .create_time = 1, .content = "hi"});
  b.options.contact_db = false;
  auto l = load(b);
  EXPECT_TRUE(l->ctx->contacts().ok());
  EXPECT_TRUE(l->ctx->loaded_so_far().directory.empty());
}

TEST(LoadDirectory, WithoutMessageStoreFiguresAreZero) {
  HistoryBuilder b = directory_fixture();
  b.options.message_store = false;
  auto l = load(b);
  ASSERT_TRUE(l->ctx->contacts().ok());
  EXPECT_EQ(l->ctx->loaded_so_far().directory.at("wxid_a").msg_count, 0);
  EXPECT_EQ(l->ctx->loaded_so_far().directory.at("wxid_a").last_time, 0);
}

TEST(LoadDirectory, MessageStoreWithoutTableIsRetriedOnTheNextCall) {
  HistoryBuilder b = directory_fixture();
  b.sql(Store::MessageAll, "ALTER TABLE message_all RENAME TO message_kept");
  auto l = load(b);
  McpContext& ctx = *l->ctx;
  ASSERT_TRUE(ctx.contacts().ok());
  EXPECT_TRUE(ctx.loaded_so_far().directory.empty());

  auto conn = open(ctx.message_all_path, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(exec(*conn, "ALTER TABLE message_kept RENAME TO message_all").ok());
  ASSERT_TRUE(ctx.contacts().ok());
  EXPECT_EQ(ctx.loaded_so_far().directory.at("wxid_a").msg_count, 3);
}

TEST(LoadDirectory, LoadsOnceAndKeepsLoadTimeFigures) {
  HistoryBuilder b = directory_fixture();
  b.sql(Store::MessageAll, "UPDATE message_all SET create_time = NULL WHERE talker = 'big@chatroom'");
  auto l = load(b);
  McpContext& ctx = *l->ctx;
  ASSERT_TRUE(ctx.contacts().ok());
  EXPECT_EQ(ctx.loaded_so_far().directory.at("big@chatroom").last_time, 0);

  auto conn = open(ctx.message_all_path, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(exec(*conn, "INSERT INTO message_all (talker, create_time) VALUES ('wxid_a', 999)").ok());
  ASSERT_TRUE(ctx.contacts().ok());
  EXPECT_EQ(ctx.loaded_so_far().directory.at("wxid_a").msg_count, 3);
  EXPECT_EQ(ctx.loaded_so_far().directory.at("wxid_a").last_time, 300);
}

// The file helper's fixed name wins even over a chat remark. Next comes a chat remark, and an
// empty one still counts, so small@chatroom shows "" and not 甲、阿乙. The directory and then the
// suffix fallback follow. load_directory is not called here, so session_display_name has to load
// the contacts itself.
TEST(SessionDisplayName, ChoosesTheFirstNameThatApplies) {
  HistoryBuilder b = directory_fixture();
  b.chat_remark("wxid_b", "我起的名字");
  b.chat_remark("small@chatroom", "");
  b.chat_remark("filehelper", "不会用到");
  auto l = load(b);
  McpContext& ctx = *l->ctx;
  struct Case {
    const char* talker;
    const char* name;
  } cases[] = {
      {"filehelper", "文件传输助手"},
      {"wxid_b", "我起的名字"},
      {"small@chatroom", ""},
      {"wxid_a", "甲"},
      {"big@chatroom", "甲、阿乙、丙 等"},
      {"wxid_unknown", "wxid_unknown"},
      {"gone@chatroom", "未命名群聊"},
      {"svc@kefu.openim", "企业微信联系人"},
      {"x@openim", "企业微信联系人"},
  };
  for (const Case& c : cases) {
    auto name = session_display_name(ctx, c.talker);
    ASSERT_TRUE(name.ok()) << c.talker;
    EXPECT_EQ(*name, c.name) << c.talker;
  }
}

// The file helper is answered before the contacts are needed, so the dropped table goes unnoticed;
// any talker that needs the directory gets the loader's error unchanged.
TEST(SessionDisplayName, FileHelperNeedsNoContactDatabaseAndErrorsPassThrough) {
  HistoryBuilder b = directory_fixture();
  b.sql(Store::Contact, "DROP TABLE contact");
  auto l = load(b);
  auto helper = session_display_name(*l->ctx, "filehelper");
  ASSERT_TRUE(helper.ok());
  EXPECT_EQ(*helper, "文件传输助手");
  auto other = session_display_name(*l->ctx, "wxid_a");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(), "数据处理错误: no such table: contact");
}

// The flat file is created first and stays in place, so the last check proves that the nested one
// is preferred when both exist. Empty files are enough, as the contents play no part in the
// choice.
TEST(LocateContactDb, NestedFileFirstThenFlatFile) {
  TempDir dir;
  EXPECT_EQ(locate_contact_db(dir.path()), std::nullopt);
  ASSERT_TRUE(testsupport::write_file(dir / "contact.dec.db", ""));
  EXPECT_EQ(locate_contact_db(dir.path()), dir / "contact.dec.db");
  ASSERT_TRUE(testsupport::write_file(dir / "contact" / "contact.dec.db", ""));
  EXPECT_EQ(locate_contact_db(dir.path()), dir / "contact" / "contact.dec.db");
}

}  // namespace
}  // namespace morvane
