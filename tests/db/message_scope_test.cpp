#include "db/message_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/chat_page.h"
#include "db/directory_loader.h"
#include "db/search.h"
#include "history/history_writer.h"
#include "support/search_ids.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using history::HistoryBuilder;
using testsupport::TempDir;
using Ids = std::vector<std::int64_t>;

// A group and a one-to-one chat with messages of several kinds and senders,
// the owner's among them; 6 and 7 share a second.
class MessageScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HistoryBuilder b;
    b.contact({.username = "r@chatroom", .nick_name = "项目群", .local_type = 2});
    b.contact({.username = "wxid_f", .nick_name = "老友"});
    auto room = [&b](std::int64_t id, std::int64_t time, std::string text, std::string sender,
                     std::int64_t type = 1) {
      b.message({.talker = "r@chatroom", .create_time = time, .content = std::move(text), .local_type = type,
                 .sender = std::move(sender), .local_id = id});
    };
    room(1, 10, "合同初稿", "wxid_a");
    room(2, 20, "合同改了", "wxid_b");
    b.message({.talker = "r@chatroom", .create_time = 30, .content = "合同我看过了", .self = true, .local_id = 3});
    room(4, 40, "<msg><img length=\"1\"/></msg>", "wxid_a", 3);
    room(5, 50, "<msg><appmsg><title>合同.pdf</title><type>6</type></appmsg></msg>", "wxid_b",
         history::appmsg_type(6));
    room(6, 60, "<msg><appmsg><title>合同范本</title><type>5</type></appmsg></msg>", "wxid_a",
         history::appmsg_type(5));
    room(7, 60, "同一秒", "wxid_a");
    b.message({.talker = "r@chatroom", .create_time = 80, .content = "压缩的合同", .sender = "wxid_a",
               .body = history::Body::Zstd, .local_id = 8});
    b.message({.talker = "wxid_f", .create_time = 15, .content = "合同发你了", .local_id = 10});
    b.message({.talker = "wxid_f", .create_time = 25, .content = "收到合同", .self = true, .local_id = 11});
    b.message({.talker = "wxid_f", .create_time = 35, .content = "<msg><img/></msg>", .local_type = 3, .local_id = 12});
    ASSERT_TRUE(b.write(root_.path()).ok());
    ASSERT_TRUE(ctx_.contacts().ok());
  }

  Ids search(std::string_view keyword, const MessageScope& scope, std::int64_t* total = nullptr) {
    return testsupport::search_ids(ctx_, keyword, scope, 1, 50, std::nullopt, std::nullopt, total);
  }

  // Declared before ctx_, whose initializer calls root_.path(); members are built in this order
  // and destroyed in reverse, so the folder outlives the context.
  TempDir root_;
  McpContext ctx_{history::decrypted_dir(root_.path())};
};

TEST_F(MessageScopeTest, ScopedSearchesAreTheSearchRestrictedToTheScope) {
  struct Case {
    std::string keyword;
    MessageScope scope;
    Ids ids;  // newest first, ties by descending local_id
  };
  // Filters combine by AND, while the values within one list are alternatives: "合同" with kinds
  // link_card and file gives 6 and 5, but with chat wxid_f and kind text gives 11 and 10. An empty
  // keyword with an empty scope finds nothing rather than everything.
  const Case cases[] = {
      {"合同", {}, {6, 5, 3, 11, 2, 10, 1}},
      {"合同", {.talkers = {"r@chatroom"}}, {6, 5, 3, 2, 1}},
      {"合同", {.talkers = {"wxid_f", "r@chatroom"}}, {6, 5, 3, 11, 2, 10, 1}},
      {"合同", {.talkers = {"nobody"}}, {}},
      {"合同", {.sender = "wxid_a"}, {6, 1}},
      {"合同", {.sender = "wxid_A"}, {6, 1}},  // user names compare as LIKE does
      {"合同", {.sender = "wxid_"}, {}},       // a whole user name, not its beginning
      {"合同", {.sender = std::string(kOwnerSender)}, {3, 11}},
      {"合同", {.kinds = {"file"}}, {5}},
      {"合同", {.kinds = {"link_card", "file"}}, {6, 5}},
      {"合同", {.talkers = {"wxid_f"}, .kinds = {"text"}}, {11, 10}},
      // Without a keyword: every message of the scope. A compressed body has
      // no sender prefix that LIKE can read, but its kind and chat count.
      {"", {.sender = "wxid_a"}, {7, 6, 4, 1}},
      {"", {.talkers = {"r@chatroom"}, .kinds = {"text"}}, {8, 7, 3, 2, 1}},
      {"", {.kinds = {"image"}}, {4, 12}},
      {"", {.sender = std::string(kOwnerSender)}, {3, 11}},
      {"", {}, {}},
      {"zz", {.talkers = {"r@chatroom"}}, {}},
  };
  for (const Case& c : cases) {
    // Starts at a value no count can have, so a search that leaves the total unset fails even
    // where no ids are expected.
    std::int64_t total = -1;
    EXPECT_EQ(search(c.keyword, c.scope, &total), c.ids) << c.keyword << " " << scope_condition(c.scope).sql;
    EXPECT_EQ(total, std::ssize(c.ids)) << c.keyword << " " << scope_condition(c.scope).sql;
  }
}

// The owner's messages are those that pages mark "self", in every chat.
TEST_F(MessageScopeTest, TheOwnersMessagesAreThoseMarkedSelf) {
  for (const char* talker : {"r@chatroom", "wxid_f"}) {
    auto all = read_chat_page(ctx_, {.talker = talker}, 1, 100);
    ASSERT_TRUE(all.ok());
    Ids self;
    for (const MessageRecord& r : all->records) {
      if (r.self) self.push_back(r.local_id);
    }
    // Without this, the comparisons below could pass on two empty lists.
    ASSERT_FALSE(self.empty()) << talker;
    auto own = read_chat_page(ctx_, {.talker = talker, .sender = std::string(kOwnerSender)}, 1, 100);
    ASSERT_TRUE(own.ok());
    Ids found;
    for (const MessageRecord& r : own->records) found.push_back(r.local_id);
    EXPECT_EQ(found, self) << talker;
    EXPECT_EQ(own->total, std::ssize(self));
    EXPECT_EQ(search("", {.talkers = {talker}, .sender = std::string(kOwnerSender)}), self) << talker;
  }
}

TEST_F(MessageScopeTest, WindowsAroundASecond) {
  struct Case {
    std::int64_t point;
    // Counts of messages, not seconds: one before 60 is message 5, ten seconds earlier.
    std::uint32_t before, after;
    std::vector<std::string> kinds;
    Ids ids;  // oldest first
    // Counted after the kind filter: second 60 holds 6 and 7, but with "text" the link card 6
    // drops out and the count is 1.
    std::int64_t at_point;
    bool earlier, later;
  };
  const Case cases[] = {
      {60, 1, 1, {}, {5, 6, 7, 8}, 2, true, false},  // both messages of the second, in page order
      {60, 0, 0, {}, {6, 7}, 2, true, true},
      {55, 2, 0, {}, {4, 5}, 0, true, true},  // a second without messages
      {10, 5, 1, {}, {1, 2}, 1, false, true},
      {60, 1, 1, {"text"}, {3, 7, 8}, 1, true, false},
      {100, 2, 2, {}, {7, 8}, 0, true, false},
  };
  for (const Case& c : cases) {
    // The last argument caps the records returned; 500 is far above what the chat holds, so it
    // doesn't affect these cases.
    auto w = read_chat_window(ctx_, {.talker = "r@chatroom", .kinds = c.kinds}, c.point, c.before, c.after, 500);
    ASSERT_TRUE(w.ok()) << w.error().text();
    Ids ids;
    for (const MessageRecord& r : w->records) ids.push_back(r.local_id);
    EXPECT_EQ(ids, c.ids) << c.point;
    EXPECT_EQ(w->at_point, c.at_point) << c.point;
    EXPECT_EQ(w->has_earlier, c.earlier) << c.point;
    EXPECT_EQ(w->has_later, c.later) << c.point;
  }
  // More messages in the second than asked for: the first ones, and more said to follow.
  auto capped = read_chat_window(ctx_, {.talker = "r@chatroom"}, 60, 0, 5, 1);
  ASSERT_TRUE(capped.ok());
  // Stops the test here on a wrong size, because the next line indexes the first record.
  ASSERT_EQ(capped->records.size(), 1u);
  EXPECT_EQ(capped->records[0].local_id, 6);
  // Message 7 of the same second and message 8 after it are both left out by the cap of one.
  EXPECT_TRUE(capped->has_later);
}

}  // namespace
}  // namespace morvane
