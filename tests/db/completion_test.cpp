#include "db/completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace morvane {
namespace {

constexpr const char* kFile0 = "/data/db_storage/message/message_0.dec.db";
constexpr const char* kFile1 = "/data/db_storage/message/message_1.dec.db";

// The default table is the room's, so rows of a one-to-one chat have to pass Msg_friend
// themselves; fields not set here keep their defaults.
MessageRecord record(std::int64_t real_sender_id, std::string content, std::string source_table = "Msg_room",
                     std::int64_t local_type = 1) {
  MessageRecord r;
  r.real_sender_id = real_sender_id;
  r.content = std::move(content);
  r.source_table = std::move(source_table);
  r.local_type = local_type;
  return r;
}

// A context whose scan found the room's table in message_0 and the friend's in
// message_1, where the owner "me" is numbered 5 and 9 respectively; its
// contacts name the room and two of its members.
Contacts scanned(McpContext& ctx, std::optional<std::string> own) {
  ctx.sessions = {{"1@chatroom", {{kFile0, "Msg_room"}}}, {"wxid_f", {{kFile1, "Msg_friend"}}}};
  ctx.name2id = {{kFile0, {{5, "me"}, {6, "wxid_x"}}}, {kFile1, {{9, "me"}, {5, "wxid_f"}}}};
  Contacts contacts{.directory = {}, .own_wxid = std::move(own)};
  ContactDirectory& directory = contacts.directory;
  directory["1@chatroom"] = ContactEntry{.username = "1@chatroom", .nick_name = "家人群"};
  directory["wxid_x"] = ContactEntry{.username = "wxid_x", .nick_name = "小X", .remark = "X哥"};
  directory["wxid_f"] = ContactEntry{.username = "wxid_f", .nick_name = "老友"};
  return contacts;
}

struct Expected {
  std::string sender_wxid, display_text, sender;
  bool self;
};

// EXPECT rather than ASSERT lets one failing row report all four fields; name tells which row it
// was.
void expect_completed(const MessageRecord& r, const Expected& e, const std::string& name) {
  EXPECT_EQ(r.sender_wxid, e.sender_wxid) << name;
  EXPECT_EQ(r.display_text, e.display_text) << name;
  EXPECT_EQ(r.sender, e.sender) << name;
  EXPECT_EQ(r.self, e.self) << name;
}

TEST(CompleteRecords, OwnMessagesInAChatRoom) {
  McpContext ctx("/data/db_storage");
  const Contacts contacts = scanned(ctx, "me");
  std::vector<MessageRecord> page = {
      record(5, "hello"),
      record(9, "hello"),
      record(9, "hello", "Msg_elsewhere"),
      record(1, "hello"),
      record(77, "me:\nfrom my phone"),
      record(6, "wxid_x:\n hi "),
      record(7, "wxid_y:\nhi"),
      record(8, "some words here:\nhi"),
  };
  complete_records(page, "1@chatroom", ctx, contacts);
  const Expected expected[] = {
      {"", "hello", "我", true},              // id of the owner in the table's file
      {"", "hello", "家人群", false},          // the owner's id in another file only
      {"", "hello", "我", true},              // unknown table: the union of all files
      {"", "hello", "家人群", false},          // 1 means nothing when ids are known
      {"me", "from my phone", "我", true},    // prefix equal to the own id
      {"wxid_x", " hi ", "X哥", false},
      {"wxid_y", "hi", "wxid_y", false},
      {"some words here", "hi", "some words here", false},
  };
  for (std::size_t i = 0; i < page.size(); ++i) expect_completed(page[i], expected[i], std::to_string(i));
}

TEST(CompleteRecords, TableInTwoFilesUsesBothNumberings) {
  McpContext ctx("/data/db_storage");
  const Contacts contacts = scanned(ctx, "me");
  ctx.sessions.at("1@chatroom").push_back({kFile1, "Msg_room"});
  std::vector<MessageRecord> page = {record(5, "a"), record(9, "b"), record(6, "c")};
  complete_records(page, "1@chatroom", ctx, contacts);
  EXPECT_TRUE(page[0].self);
  EXPECT_TRUE(page[1].self);
  EXPECT_FALSE(page[2].self);
}

TEST(CompleteRecords, WithoutNumberingsSenderOneIsTheOwner) {
  for (const std::optional<std::string>& own : {std::optional<std::string>(), std::optional<std::string>("")}) {
    McpContext ctx("/data/db_storage");
    const Contacts contacts = scanned(ctx, own);
    std::vector<MessageRecord> page = {record(1, "mine", "Msg_friend"), record(5, "theirs", "Msg_friend"),
                                       record(2, "wxid_f:\nx", "Msg_friend")};
    complete_records(page, "wxid_f", ctx, contacts);
    expect_completed(page[0], {"", "mine", "我", true}, "sender 1");
    expect_completed(page[1], {"", "theirs", "老友", false}, "sender 5");
    expect_completed(page[2], {"", "wxid_f:\nx", "老友", false}, "one-to-one keeps the prefix");
  }

  McpContext empty("/data/db_storage");
  const Contacts contacts{.directory = {}, .own_wxid = "me"};
  std::vector<MessageRecord> page = {record(1, "a"), record(2, "b")};
  complete_records(page, "wxid_unknown", empty, contacts);
  expect_completed(page[0], {"", "a", "我", true}, "no Name2Id: 1");
  expect_completed(page[1], {"", "b", "对方", false}, "no directory entry");
}

TEST(CompleteRecords, SystemNoticesKeepNoSender) {
  McpContext ctx("/data/db_storage");
  const Contacts contacts = scanned(ctx, "me");
  const std::string notice =
      "<sysmsg type=\"sysmsgtemplate\"><sysmsgtemplate><content_template><template><![CDATA[\"$username$\"加入了群聊]]>"
      "</template><link_list><link name=\"username\"><nickname>小X</nickname></link></link_list>"
      "</content_template></sysmsgtemplate></sysmsg>";
  std::vector<MessageRecord> page = {
      record(0, " wxid_x:\n " + notice + "\n", "Msg_room", 10000),
      record(0, "\xE3\x80\x80wxid_x:\n你撤回了一条消息 ", "Msg_room", 10000),
      record(6, "wxid_x:\n<sysmsg/>", "Msg_room", 10002),
  };
  complete_records(page, "1@chatroom", ctx, contacts);
  expect_completed(page[0], {"", notice, "家人群", false}, "template source, prefix and spaces gone");
  expect_completed(page[1], {"", "你撤回了一条消息", "家人群", false}, "plain notice");
  expect_completed(page[2], {"wxid_x", "<sysmsg/>", "X哥", false}, "10002 is split like any message");
}

// A table that some chat has is decided by the numberings of its files alone,
// even when none of them numbers the owner; only a table no chat has falls
// back to the owner's ids of every file.
TEST(CompleteRecords, TableWithoutNumberingHasNoOwnIds) {
  McpContext ctx("/data/db_storage");
  const Contacts contacts = scanned(ctx, "me");
  ctx.sessions["wxid_g"] = {{"/data/db_storage/message/message_9.dec.db", "Msg_ghost"}};
  std::vector<MessageRecord> page = {record(5, "a", "Msg_ghost"), record(9, "b", "Msg_ghost"),
                                     record(5, "c", "Msg_nowhere"), record(9, "d", "Msg_friend"),
                                     record(5, "e", "Msg_friend")};
  complete_records(page, "wxid_g", ctx, contacts);
  std::vector<bool> self;
  for (const MessageRecord& r : page) self.push_back(r.self);
  EXPECT_EQ(self, (std::vector<bool>{false, false, true, true, false}));
}

// Lookups gathered once serve batch after batch with the same outcome as
// completing each batch on its own.
TEST(CompleteRecords, LookupsServeEveryBatch) {
  McpContext ctx("/data/db_storage");
  const Contacts contacts = scanned(ctx, "me");
  const std::vector<MessageRecord> rows = {record(5, "a"), record(6, "wxid_x:\nb"), record(9, "c", "Msg_friend"),
                                           record(77, "me:\nd"), record(1, "e", "Msg_elsewhere")};
  CompletionLookups lookups = completion_lookups(ctx, contacts, "1@chatroom");
  for (std::size_t batch = 1; batch <= rows.size(); ++batch) {
    std::vector<MessageRecord> once = rows;
    complete_records(once, "1@chatroom", ctx, contacts);
    for (std::size_t from = 0; from < rows.size(); from += batch) {
      const std::size_t to = std::min(from + batch, rows.size());
      std::vector<MessageRecord> part(rows.begin() + static_cast<std::ptrdiff_t>(from),
                                      rows.begin() + static_cast<std::ptrdiff_t>(to));
      complete_records(part, lookups, ctx);
      for (std::size_t i = 0; i < part.size(); ++i) {
        const MessageRecord& e = once[from + i];
        expect_completed(part[i], {e.sender_wxid, e.display_text, e.sender, e.self}, std::to_string(from + i));
      }
    }
  }
}

}  // namespace
}  // namespace morvane
