#include "db/stats.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/platform.h"
#include "db/discovery.h"
#include "history/history_writer.h"
#include "support/temp_dir.h"

namespace morvane {

void PrintTo(const NamedCount& n, std::ostream* os) { *os << "{" << n.name << ", " << n.count << "}"; }
void PrintTo(const MonthCount& m, std::ostream* os) { *os << "{" << m.month << ", " << m.count << "}"; }
void PrintTo(const KindCount& k, std::ostream* os) {
  *os << "{" << k.msg_type << ", " << k.label << ", " << k.count << "}";
}
void PrintTo(const HourCount& h, std::ostream* os) { *os << "{" << h.hour << ", " << h.count << "}"; }
void PrintTo(const DayCount& d, std::ostream* os) { *os << "{" << d.date << ", " << d.count << "}"; }

namespace {

using history::ChatRoom;
using history::Contact;
using history::HistoryBuilder;
using history::Message;
using history::Store;
using testsupport::TempDir;

// Unix seconds of a UTC calendar time.
std::int64_t utc(int y, int mo, int d, int h = 0, int mi = 0) {
  y -= mo <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + h * 3600 + mi * 60;
}

std::unique_ptr<McpContext> scanned(const HistoryBuilder& b, const TempDir& dir) {
  auto written = b.write(dir.path());
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error());
  auto ctx = std::make_unique<McpContext>(history::decrypted_dir(dir.path()));
  scan_databases(*ctx);
  *ctx->own_wxid.write() = b.options.own_wxid;
  return ctx;
}

Message text(std::string talker, std::int64_t t, std::string sender = "") {
  return {.talker = std::move(talker), .create_time = t, .content = "消息", .sender = std::move(sender)};
}

Message typed(std::string talker, std::int64_t t, std::int64_t local_type, std::string sender = "") {
  Message m = text(std::move(talker), t, std::move(sender));
  m.local_type = local_type;
  m.content = "<msg/>";
  return m;
}

// Every address-book category, hidden and archived chats, a message without
// a time, and months and kinds whose counts all differ.
HistoryBuilder account_history(std::vector<std::int64_t>& times) {
  HistoryBuilder b;
  b.contact({.username = "wxid_a", .nick_name = "阿甲"});
  b.contact({.username = "wxid_b", .nick_name = "阿乙", .flag = 8388608});
  b.contact({.username = "wxid_s1", .nick_name = "路人一", .local_type = 3});
  b.contact({.username = "wxid_s2", .nick_name = "路人二", .local_type = 3});
  b.contact({.username = "wxid_d", .nick_name = "阿丁", .delete_flag = 1});
  b.contact({.username = "gh_x", .nick_name = "公众号", .verify_flag = 8});
  b.contact({.username = "big@chatroom", .nick_name = "大群", .local_type = 2});
  b.contact({.username = "small@chatroom", .nick_name = "小群", .local_type = 2});
  b.contact({.username = "arch@chatroom", .nick_name = "归档群", .local_type = 2});
  b.contact({.username = "wxid_e", .nick_name = "企业", .local_type = 5});
  b.contact({.username = "wxid_gone", .nick_name = "删掉的"});
  b.chat_block("small@chatroom");
  b.chat_deleted("wxid_gone");
  b.chat_archive("arch@chatroom");

  const std::vector<Message> messages = {
      text("wxid_a", utc(2024, 1, 10, 8)),
      typed("wxid_a", utc(2024, 1, 10, 9, 30), 3),
      typed("wxid_a", utc(2024, 1, 11, 9, 45), 3),
      typed("wxid_a", utc(2024, 1, 12, 9, 50), 3),
      text("wxid_a", 0),
      text("wxid_b", utc(2024, 2, 5, 23)),
      text("wxid_s2", utc(2023, 12, 1)),
      text("wxid_unknown", utc(2023, 6, 15, 12)),
      text("big@chatroom", utc(2024, 3, 1, 8, 10), "wxid_a"),
      text("big@chatroom", utc(2024, 3, 1, 8, 20), "wxid_b"),
      typed("big@chatroom", utc(2024, 3, 2, 14), history::appmsg_type(5), "wxid_a"),
      typed("big@chatroom", utc(2024, 3, 3, 14, 30), history::appmsg_type(57), "wxid_a"),
      typed("big@chatroom", utc(2024, 4, 1, 20), 47, "wxid_b"),
      text("small@chatroom", utc(2023, 11, 11, 11, 11), "wxid_a"),
      text("small@chatroom", utc(2023, 11, 11, 11, 11), "wxid_b"),
      text("arch@chatroom", utc(2023, 10, 1, 10), "wxid_a"),
      text("wxid_gone", utc(2023, 9, 9, 9, 9)),
      text("wxid_gone", utc(2023, 9, 9, 9, 10)),
  };
  for (const Message& m : messages) {
    b.message(m);
    times.push_back(m.create_time);
  }
  return b;
}

// Hours are local time; the expectation is computed the same way.
std::vector<HourCount> local_hours(const std::vector<std::int64_t>& times) {
  std::array<std::uint64_t, 24> counts{};
  for (std::int64_t t : times) {
    if (t > 0) ++counts[static_cast<std::size_t>(platform::local_time(static_cast<std::time_t>(t)).tm_hour)];
  }
  std::vector<HourCount> out;
  for (std::uint32_t h = 0; h < 24; ++h) out.push_back({h, counts[h]});
  return out;
}

TEST(GlobalStats, WholeAccount) {
  TempDir dir;
  std::vector<std::int64_t> times;
  auto ctx = scanned(account_history(times), dir);
  auto s = compute_global_stats(*ctx);
  ASSERT_TRUE(s.ok()) << s.error().text();

  // small@chatroom (blocked) and wxid_gone (deleted) are left out; the
  // archived room and the message without a time count.
  EXPECT_EQ(s->total_messages, 14u);
  EXPECT_EQ(s->private_message_count, 8u);
  EXPECT_EQ(s->group_session_count, 2u);
  EXPECT_EQ(s->private_session_count, 4u);
  EXPECT_EQ(s->top_sessions, (std::vector<NamedCount>{{"大群", 5}, {"归档群", 1}}));
  EXPECT_EQ(s->private_top_sessions,
            (std::vector<NamedCount>{{"阿甲", 5}, {"阿乙", 1}, {"路人二", 1}, {"wxid_unknown", 1}}));
  EXPECT_EQ(s->total_sessions, 8u);

  // Address book: kinds 1 to 4 only; the stranger without messages is skipped.
  EXPECT_EQ(s->total_contacts, 9u);
  EXPECT_EQ(s->group_count, 3u);
  EXPECT_EQ(s->biz_count, 1u);
  EXPECT_EQ(s->friend_count, 5u);
  EXPECT_EQ(s->friend_normal, 2u);
  EXPECT_EQ(s->friend_blocked, 1u);
  EXPECT_EQ(s->friend_stranger, 1u);
  EXPECT_EQ(s->friend_deleted, 1u);

  // Time buckets and kinds read every message; months and hours skip time 0.
  EXPECT_EQ(s->monthly_trend, (std::vector<MonthCount>{{"2024-04", 1},
                                                       {"2024-03", 4},
                                                       {"2024-02", 1},
                                                       {"2024-01", 4},
                                                       {"2023-12", 1},
                                                       {"2023-11", 2}}));
  EXPECT_EQ(s->type_distribution,
            (std::vector<KindCount>{{1, "文本", 12}, {3, "图片", 3}, {49, "链接/文件/引用", 2}, {47, "表情", 1}}));
  EXPECT_EQ(s->hourly_distribution, local_hours(times));
}

TEST(GlobalStats, TopListsKeepFiveInStableOrder) {
  TempDir dir;
  HistoryBuilder b;
  const int counts[] = {1, 3, 3, 2, 1, 1, 4};
  for (int i = 0; i < 7; ++i) {
    const std::string friend_id = "wxid_" + std::to_string(i);
    b.contact({.username = friend_id, .nick_name = "友" + std::to_string(i)});
    for (int n = 0; n < counts[i]; ++n) b.message(text(friend_id, utc(2024, 5, 1 + i, n)));
  }
  auto ctx = scanned(b, dir);
  auto s = compute_global_stats(*ctx);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->private_top_sessions,
            (std::vector<NamedCount>{{"友6", 4}, {"友1", 3}, {"友2", 3}, {"友3", 2}, {"友0", 1}}));
  EXPECT_EQ(s->private_session_count, 7u);
  EXPECT_TRUE(s->top_sessions.empty());
  EXPECT_EQ(s->hourly_distribution.size(), 24u);
}

TEST(GlobalStats, NoContactDatabaseOrChatSettings) {
  TempDir dir;
  HistoryBuilder b;
  b.options.contact_db = false;
  b.options.chat_meta = false;
  b.message(text("r@chatroom", utc(2024, 1, 1), "wxid_a"));
  b.message(text("wxid_a", utc(2024, 1, 2)));
  auto ctx = scanned(b, dir);
  auto s = compute_global_stats(*ctx);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->total_messages, 2u);
  EXPECT_EQ(s->top_sessions, (std::vector<NamedCount>{{"未命名群聊", 1}}));
  EXPECT_EQ(s->private_top_sessions, (std::vector<NamedCount>{{"wxid_a", 1}}));
  EXPECT_EQ(s->total_contacts, 0u);
}

// A room where members wrote different numbers of text messages, plus
// messages that must never count as a sender.
HistoryBuilder chat_history() {
  HistoryBuilder b;
  b.contact({.username = "talk@chatroom", .nick_name = "闲聊群", .local_type = 2});
  b.contact({.username = "wxid_a", .nick_name = "阿甲"});
  b.contact({.username = "wxid_b", .nick_name = "阿乙", .remark = "乙哥"});
  b.contact({.username = "wxid_p", .nick_name = "私聊"});
  b.contact({.username = "wxid_q", .nick_name = "改名的"});
  b.chat_remark("wxid_q", "");
  const char* room = "talk@chatroom";
  b.message(text(room, utc(2024, 3, 1, 8, 0), "wxid_a"));
  b.message(text(room, utc(2024, 3, 1, 8, 1), "wxid_a"));
  b.message(text(room, utc(2024, 3, 1, 8, 2), "wxid_a"));
  b.message(text(room, utc(2024, 3, 2, 10, 0), "wxid_b"));
  b.message(text(room, utc(2024, 3, 2, 10, 5), "wxid_b"));
  b.message({.talker = room, .create_time = utc(2024, 3, 2, 11), .content = " wxid_c:\n你好", .prefix = false});
  b.message(typed(room, utc(2024, 3, 3, 12, 0), 3, "wxid_a"));
  b.message({.talker = room, .create_time = utc(2024, 3, 3, 12, 30), .content = "<b>x:\nhi", .prefix = false});
  b.message({.talker = room, .create_time = utc(2024, 3, 3, 12, 40), .content = ":\n无名", .prefix = false});
  b.message({.talker = room, .create_time = utc(2024, 3, 4, 9), .content = "我说", .self = true});
  b.message({.talker = "wxid_p", .create_time = utc(2024, 3, 5, 9), .content = "注意:\n明天"});
  b.message({.talker = "wxid_p", .create_time = utc(2024, 3, 5, 10), .content = "好"});
  return b;
}

TEST(SessionStats, RangesAndSenders) {
  TempDir dir;
  auto ctx = scanned(chat_history(), dir);
  using Days = std::vector<DayCount>;
  using Names = std::vector<NamedCount>;
  struct Case {
    const char* name;
    const char* talker;
    std::optional<std::int64_t> start, end;
    SessionStats expected;
  } cases[] = {
      {"whole room", "talk@chatroom", {}, {},
       {"闲聊群", "talk@chatroom", 10, utc(2024, 3, 1, 8), utc(2024, 3, 4, 9),
        Days{{"2024-03-01", 3}, {"2024-03-02", 3}, {"2024-03-03", 3}, {"2024-03-04", 1}},
        Names{{"阿甲", 3}, {"乙哥", 2}, {"wxid_c", 1}}}},
      {"two days", "talk@chatroom", utc(2024, 3, 2), utc(2024, 3, 3, 23, 59),
       {"闲聊群", "talk@chatroom", 6, utc(2024, 3, 2, 10), utc(2024, 3, 3, 12, 40),
        Days{{"2024-03-02", 3}, {"2024-03-03", 3}}, Names{{"乙哥", 2}, {"wxid_c", 1}}}},
      {"start only", "talk@chatroom", utc(2024, 3, 4), {},
       {"闲聊群", "talk@chatroom", 1, utc(2024, 3, 4, 9), utc(2024, 3, 4, 9), Days{{"2024-03-04", 1}}, Names{}}},
      {"start after end", "talk@chatroom", utc(2024, 3, 4), utc(2024, 3, 1), {"闲聊群", "talk@chatroom", 0, 0, 0, {}, {}}},
      {"nothing in range", "talk@chatroom", {}, utc(2020, 1, 1), {"闲聊群", "talk@chatroom", 0, 0, 0, {}, {}}},
      {"private chat", "wxid_p", {}, {},
       {"私聊", "wxid_p", 2, utc(2024, 3, 5, 9), utc(2024, 3, 5, 10), Days{{"2024-03-05", 2}}, Names{}}},
      {"empty local name shows the talker", "wxid_q", {}, {}, {"wxid_q", "wxid_q", 0, 0, 0, {}, {}}},
      {"file helper", "filehelper", {}, {}, {"文件传输助手", "filehelper", 0, 0, 0, {}, {}}},
      {"unknown room", "none@chatroom", {}, {}, {"未命名群聊", "none@chatroom", 0, 0, 0, {}, {}}},
  };
  for (const Case& c : cases) {
    auto s = compute_session_stats(*ctx, c.talker, c.start, c.end);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text();
    EXPECT_EQ(s->session, c.expected.session) << c.name;
    EXPECT_EQ(s->talker, c.expected.talker) << c.name;
    EXPECT_EQ(s->total, c.expected.total) << c.name;
    EXPECT_EQ(s->first_time, c.expected.first_time) << c.name;
    EXPECT_EQ(s->last_time, c.expected.last_time) << c.name;
    EXPECT_EQ(s->daily, c.expected.daily) << c.name;
    EXPECT_EQ(s->top_senders, c.expected.top_senders) << c.name;
  }
}

TEST(Stats, StoreFailures) {
  struct Case {
    const char* name;
    bool message_store;
    const char* sql;
    std::string expected;  // "{}" stands for the store's path
  } cases[] = {
      {"store missing", false, nullptr, "message_all.db 不存在: {}"},
      {"table missing", true, "DROP TABLE message_all", "数据处理错误: no such table: message_all"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    HistoryBuilder b;
    b.options.message_store = c.message_store;
    b.contact({.username = "wxid_a", .nick_name = "阿甲"});
    b.message(text("wxid_a", utc(2024, 1, 1)));
    if (c.sql) b.sql(Store::MessageAll, c.sql);
    auto ctx = scanned(b, dir);
    std::string expected = c.expected;
    if (auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, ctx->message_all_path.string());
    }
    auto global = compute_global_stats(*ctx);
    ASSERT_FALSE(global.ok()) << c.name;
    EXPECT_EQ(global.error().text(), expected) << c.name;
    auto chat = compute_session_stats(*ctx, "wxid_a", {}, {});
    ASSERT_FALSE(chat.ok()) << c.name;
    EXPECT_EQ(chat.error().text(), expected) << c.name;
  }
}

TEST(Stats, UnreadableContactListFails) {
  TempDir dir;
  HistoryBuilder b;
  b.contact({.username = "wxid_a", .nick_name = "阿甲"});
  b.message(text("wxid_a", utc(2024, 1, 1)));
  b.sql(Store::Contact, "UPDATE contact SET remark = NULL");
  auto ctx = scanned(b, dir);
  const std::string expected = "数据处理错误: Invalid column type Null at index: 2, name: remark";
  auto global = compute_global_stats(*ctx);
  ASSERT_FALSE(global.ok());
  EXPECT_EQ(global.error().text(), expected);
  auto chat = compute_session_stats(*ctx, "wxid_a", {}, {});
  ASSERT_FALSE(chat.ok());
  EXPECT_EQ(chat.error().text(), expected);
}

}  // namespace
}  // namespace morvane
