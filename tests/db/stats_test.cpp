#include "db/stats.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/sqlite_columns.h"
#include "core/sqlite_connection.h"
#include "core/message_kind.h"
#include "core/platform.h"
#include "core/timefmt.h"
#include "db/chat_page.h"  // its ChatRange and the statistics' ChatPeriod live in one program
#include "db/discovery.h"
#include "history/history_writer.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace morvane {

// These overloads let gtest print the elements of a vector that does not match. They stand outside
// the unnamed namespace so that argument-dependent lookup finds them.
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
  // Counts years from March, so that a leap day is the last day of its year and needs no special
  // case. January and February belong to the year before.
  y -= mo <= 2;
  // Rounds down for negative years too, which keeps yoe between 0 and 399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Day of the year counted from 1 March, which is day 0.
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and the constant subtracted makes 1970-01-01 day 0. For 1
  // March 2024: era 5, yoe 24, doy 0, doe 24 * 365 + 6 = 8766, so days is 730485 + 8766 - 719468 =
  // 19783 and the result 1709251200.
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + h * 3600 + mi * 60;
}

std::unique_ptr<McpContext> scanned(const HistoryBuilder& b, const TempDir& dir) {
  auto written = b.write(dir.path());
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error());
  auto ctx = std::make_unique<McpContext>(history::decrypted_dir(dir.path()));
  scan_databases(*ctx);
  ctx->set_own_wxid(b.options.own_wxid);
  return ctx;
}

// A message of the default kind, which the statistics count as text. The sender matters for rooms,
// where it becomes the prefix of the stored content; private chats leave it empty.
Message text(std::string talker, std::int64_t t, std::string sender = "") {
  return {.talker = std::move(talker), .create_time = t, .content = "消息", .sender = std::move(sender)};
}

Message typed(std::string talker, std::int64_t t, std::int64_t local_type, std::string sender = "") {
  Message m = text(std::move(talker), t, std::move(sender));
  // Replaces only kind and content, so a typed message in a room still has its sender. That lets
  // the tests show that such messages do not count towards the senders.
  m.local_type = local_type;
  m.content = "<msg/>";
  return m;
}

// Every address-book category, hidden and archived chats, a message without
// a time, and months and kinds whose counts all differ.
HistoryBuilder account_history(std::vector<std::int64_t>& times) {
  HistoryBuilder b;
  b.contact({.username = "wxid_a", .nick_name = "阿甲"});
  // The flag makes this friend the one counted as blocked.
  b.contact({.username = "wxid_b", .nick_name = "阿乙", .flag = 8388608});
  // Two strangers, of whom only wxid_s2 has a message. wxid_s1 must therefore be missing from
  // every contact figure.
  b.contact({.username = "wxid_s1", .nick_name = "路人一", .local_type = 3});
  b.contact({.username = "wxid_s2", .nick_name = "路人二", .local_type = 3});
  b.contact({.username = "wxid_d", .nick_name = "阿丁", .delete_flag = 1});
  b.contact({.username = "gh_x", .nick_name = "公众号", .verify_flag = 8});
  b.contact({.username = "big@chatroom", .nick_name = "大群", .local_type = 2});
  b.contact({.username = "small@chatroom", .nick_name = "小群", .local_type = 2});
  b.contact({.username = "arch@chatroom", .nick_name = "归档群", .local_type = 2});
  // This kind lies outside those counted, so the contact adds nothing to the total.
  b.contact({.username = "wxid_e", .nick_name = "企业", .local_type = 5});
  b.contact({.username = "wxid_gone", .nick_name = "删掉的"});
  // Hiding a chat affects the message totals and top lists but not the address book:
  // small@chatroom still counts as a group and wxid_gone as a normal friend.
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
    // Collects the time of every message, those of hidden chats and the zero time included,
    // because hours and months are counted over the whole store. The vector is only appended to,
    // so callers pass an empty one.
    times.push_back(m.create_time);
  }
  return b;
}

// Hours are local time; the expectation is computed the same way.
std::vector<HourCount> local_hours(const std::vector<std::int64_t>& times) {
  std::array<std::uint64_t, 24> counts{};
  for (std::int64_t t : times) {
    // Skips the message without a time, as the hourly figures do.
    if (t > 0) ++counts[static_cast<std::size_t>(platform::local_time(t).value().tm_hour)];
  }
  std::vector<HourCount> out;
  // All 24 hours are listed, those with a count of 0 too.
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
  // 5 + 1 + 1 + 1: the message without a time is among the five of wxid_a.
  EXPECT_EQ(s->private_message_count, 8u);
  EXPECT_EQ(s->group_session_count, 2u);
  EXPECT_EQ(s->private_session_count, 4u);
  EXPECT_EQ(s->top_sessions, (std::vector<NamedCount>{{"大群", 5}, {"归档群", 1}}));
  // The three chats with one message each stay in talker order: wxid_b, wxid_s2, wxid_unknown. The
  // last is not in the address book and so is shown by its id.
  EXPECT_EQ(s->private_top_sessions,
            (std::vector<NamedCount>{{"阿甲", 5}, {"阿乙", 1}, {"路人二", 1}, {"wxid_unknown", 1}}));
  // Counts every talker in the store, so the two hidden chats are in it: 2 groups + 4 private
  // chats + 2 hidden = 8.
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
  // Kinds are grouped by their low 32 bits, so the two appmsg messages with different sub-types
  // become one entry, 49. The 12 texts include the one without a time and the four in hidden
  // chats.
  EXPECT_EQ(s->type_distribution,
            (std::vector<KindCount>{{1, "文本", 12}, {3, "图片", 3}, {49, "链接/文件/引用", 2}, {47, "表情", 1}}));
  EXPECT_EQ(s->hourly_distribution, local_hours(times));
}

// Under a clock of the user's, days, months and hours are that clock's: the
// dates and hours the same times show in replies.
TEST(Stats, DaysMonthsAndHoursAreTheClocks) {
  TempDir dir;
  std::vector<std::int64_t> times;
  auto ctx = scanned(account_history(times), dir);
  // One zone to each side of UTC, one of them with a half hour, so that dates move both ways. At
  // -09:30 the message of 2023-12-01 00:00 UTC falls on 30 November and changes its month.
  for (const char* zone : {"+08:00", "-09:30"}) {
    // Set before anything is computed, since both the statistics and the format functions of the
    // expectation go by the current clock.
    set_time_zone(parse_time_zone(zone).value());
    auto global = compute_global_stats(*ctx);
    ASSERT_TRUE(global.ok());
    std::map<std::string, std::uint64_t> months;
    std::vector<HourCount> hours(24);
    for (std::uint32_t h = 0; h < 24; ++h) hours[h].hour = h;
    for (std::int64_t t : times) {
      if (t <= 0) continue;
      // The expectation comes from the text that replies show: the first seven characters of a
      // date are its year and month, the first two of a clock time its hour.
      ++months[format_date(t).substr(0, 7)];
      ++hours[static_cast<std::size_t>(std::stoi(format_clock(t).substr(0, 2)))].count;
    }
    std::vector<MonthCount> newest_first;
    // The six newest.
    for (auto it = months.rbegin(); it != months.rend() && newest_first.size() < 6; ++it) {
      newest_first.push_back({it->first, it->second});
    }
    EXPECT_EQ(global->monthly_trend, newest_first) << zone;
    EXPECT_EQ(global->hourly_distribution, hours) << zone;

    auto session = compute_session_stats(*ctx, "wxid_a", std::nullopt, std::nullopt);
    ASSERT_TRUE(session.ok());
    // The five messages of wxid_a fit on one page of 100, so the page holds the whole chat.
    auto page = read_chat_page(*ctx, {.talker = "wxid_a"}, 1, 100);
    ASSERT_TRUE(page.ok());
    std::map<std::string, std::uint64_t> days;
    // No time is skipped here: unlike the months, the days of a chat include the message with time
    // 0, which at -09:30 falls on 1969-12-31.
    for (const MessageRecord& r : page->records) ++days[format_date(r.create_time)];
    std::vector<DayCount> daily;
    for (const auto& [date, count] : days) daily.push_back({date, count});
    EXPECT_EQ(session->daily, daily) << zone;
  }
  // Goes back to the default clock, which the tests after this one expect.
  set_time_zone({});
}

TEST(GlobalStats, TopListsKeepFiveInStableOrder) {
  TempDir dir;
  HistoryBuilder b;
  // Holds a tie inside the list (友1 and 友2 with 3) and one across its end: 友0, 友4 and 友5 have 1
  // each and compete for the fifth place, which goes to the first in talker order.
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
  // The session count covers all seven chats, not just the five listed.
  EXPECT_EQ(s->private_session_count, 7u);
  EXPECT_TRUE(s->top_sessions.empty());
  EXPECT_EQ(s->hourly_distribution.size(), 24u);
}

TEST(GlobalStats, NoContactDatabaseOrChatSettings) {
  TempDir dir;
  HistoryBuilder b;
  // Missing contact and settings databases are no error. Names fall back to a fixed title for a
  // room and to the id for a private chat, and the address book figures are zero.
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
  // An empty local name still replaces the nickname, so the title of this chat is its id.
  b.chat_remark("wxid_q", "");
  const char* room = "talk@chatroom";
  b.message(text(room, utc(2024, 3, 1, 8, 0), "wxid_a"));
  b.message(text(room, utc(2024, 3, 1, 8, 1), "wxid_a"));
  b.message(text(room, utc(2024, 3, 1, 8, 2), "wxid_a"));
  b.message(text(room, utc(2024, 3, 2, 10, 0), "wxid_b"));
  b.message(text(room, utc(2024, 3, 2, 10, 5), "wxid_b"));
  // With prefix off the content is stored exactly as given. The space before the name has to be
  // trimmed, because the expected sender is wxid_c.
  b.message({.talker = room, .create_time = utc(2024, 3, 2, 11), .content = " wxid_c:\n你好", .prefix = false});
  // A picture from wxid_a: it adds to the total and the day but not to the senders, so 阿甲 stays at
  // 3.
  b.message(typed(room, utc(2024, 3, 3, 12, 0), 3, "wxid_a"));
  // This text and the next have a separator but no usable name before it, markup in one and
  // nothing in the other. Both count as messages and neither as a sender.
  b.message({.talker = room, .create_time = utc(2024, 3, 3, 12, 30), .content = "<b>x:\nhi", .prefix = false});
  b.message({.talker = room, .create_time = utc(2024, 3, 3, 12, 40), .content = ":\n无名", .prefix = false});
  // The user's own message has no sender prefix, which is why the range that holds only this one
  // expects an empty sender list.
  b.message({.talker = room, .create_time = utc(2024, 3, 4, 9), .content = "我说", .self = true});
  // Looks like a sender prefix, but in a private chat it is ordinary text, so no senders are
  // expected there.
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
    // An empty bound leaves that side of the range open; a bound that is given belongs to the
    // range.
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
    // A range that is reversed or holds no messages, and a talker the store does not know, are
    // valid requests. They succeed with zero figures and still have a title.
    auto s = compute_session_stats(*ctx, c.talker, c.start, c.end);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text();
    EXPECT_EQ(s->session, c.expected.session) << c.name;
    EXPECT_EQ(s->talker, c.expected.talker) << c.name;
    EXPECT_EQ(s->total, c.expected.total) << c.name;
    EXPECT_EQ(s->first_time, c.expected.first_time) << c.name;
    EXPECT_EQ(s->last_time, c.expected.last_time) << c.name;
    EXPECT_EQ(s->daily, c.expected.daily) << c.name;
    // Contact names replace ids where there are any: wxid_b appears under its remark 乙哥, while
    // wxid_c has no contact and keeps its id.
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
    // The path lies in a temporary directory that differs from run to run, so it is filled in from
    // the context once that exists.
    if (auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, ctx->message_all_path.string());
    }
    auto global = compute_global_stats(*ctx);
    ASSERT_FALSE(global.ok()) << c.name;
    EXPECT_EQ(global.error().text(), expected) << c.name;
    // Both entry points must report the same text for the same fault.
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
  // A contact list that is there but cannot be read fails both calls, whereas a missing contact
  // database is accepted.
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


// ---- The one-pass readers against the grouped statements they stand for.

constexpr std::int64_t kFirstDated = -210866760000;  // -4713-11-24 12:00:00 UTC
// The two limits mark the times the engine can turn into dates. varied_history uses each of them
// and the second just beyond.
constexpr std::int64_t kLastDated = 253402300799;    // 9999-12-31 23:59:59 UTC

// The figures hold unsigned counts while SQLite returns signed integers.
std::uint64_t count_of(const Statement& st, int col) { return static_cast<std::uint64_t>(column::count(st, col)); }

// The four statements of the account figures, run and walked one by one.
Result<MessageFigures, AppError> statement_message_figures(const Connection& conn) {
  MessageFigures out;
  auto talkers = prepare(conn, "SELECT talker, COUNT(*) FROM message_all GROUP BY talker");
  if (!talkers) return err(talkers.error());
  while (talkers->step() == Step::Row) {
    out.talkers.push_back({column::text_or_empty(*talkers, 0), count_of(*talkers, 1)});
  }
  // Times the engine cannot date give a NULL month. Those rows form a group of their own, which
  // sorts last in descending order and may still be among the six.
  auto months = prepare(conn,
                        "SELECT strftime('%Y-%m', create_time, 'unixepoch') AS m, COUNT(*) FROM message_all "
                        "WHERE create_time > 0 GROUP BY m ORDER BY m DESC LIMIT 6");
  if (!months) return err(months.error());
  while (months->step() == Step::Row) out.months.push_back({column::text_or_empty(*months, 0), count_of(*months, 1)});
  // The mask keeps the low 32 bits: (7 << 32) | 1 is counted as 1, and -5 becomes 4294967291.
  auto kinds = prepare(conn,
                       "SELECT (local_type & 4294967295) AS t, COUNT(*)\n"
                       "FROM message_all GROUP BY t ORDER BY COUNT(*) DESC LIMIT 20");
  if (!kinds) return err(kinds.error());
  while (kinds->step() == Step::Row) {
    const std::int64_t t = column::int_or(*kinds, 0, 0);
    out.kinds.push_back({t, type_label(t), count_of(*kinds, 1)});
  }
  // The only statement here that uses local time, and the reason the comparison is repeated for
  // several zones.
  auto hours = prepare(conn,
                       "SELECT CAST(strftime('%H', create_time, 'unixepoch', 'localtime') AS INTEGER) AS h, COUNT(*) "
                       "FROM message_all WHERE create_time > 0 GROUP BY h");
  if (!hours) return err(hours.error());
  while (hours->step() == Step::Row) {
    // An hour that is NULL is read as -1 and dropped by the range check.
    const std::int64_t h = column::int_or(*hours, 0, -1);
    if (h >= 0 && h < 24) out.hours[static_cast<std::size_t>(h)] = count_of(*hours, 1);
  }
  return out;
}

// The three statements of one chat, run and walked one by one.
Result<ChatFigures, AppError> statement_chat_figures(const Connection& conn, const ChatPeriod& range, bool senders) {
  // The three statements share this condition. Its placeholders stand in the order talker, start,
  // end, and the binding below has to follow the same order.
  std::string condition = "talker = ?";
  if (range.start) condition += " AND create_time >= ?";
  if (range.end) condition += " AND create_time <= ?";
  // Prepares and binds but does not step, so each caller walks the rows itself.
  auto run = [&](const std::string& sql) -> Result<Statement, AppError> {
    auto st = prepare(conn, sql);
    if (!st) return err(st.error());
    // Parameters count from 1, and i moves on only for bounds that are present, which keeps the
    // numbers in step with the condition.
    int i = 1;
    if (auto b = st->bind_text(i++, range.talker); !b) return err(b.error());
    if (range.start) (void)st->bind_int64(i++, *range.start);
    if (range.end) (void)st->bind_int64(i++, *range.end);
    return std::move(st).value();
  };
  ChatFigures out;
  // Without rows MIN and MAX are NULL, and COALESCE turns them into 0.
  auto totals = run("SELECT COUNT(*), COALESCE(MIN(create_time), 0), COALESCE(MAX(create_time), 0) "
                    "FROM message_all WHERE " + condition);
  if (!totals) return err(totals.error());
  // An aggregate without GROUP BY yields exactly one row even for an empty range, so one step is
  // enough and only an error needs handling.
  if (totals->step() == Step::Error) return err(totals->error());
  out.total = count_of(*totals, 0);
  out.first_time = column::int_or(*totals, 1, 0);
  out.last_time = column::int_or(*totals, 2, 0);
  // Days are UTC days here, so these figures do not depend on the local zone.
  auto days = run("SELECT date(create_time, 'unixepoch') AS d, COUNT(*) FROM message_all WHERE " + condition +
                  " GROUP BY d ORDER BY d");
  if (!days) return err(days.error());
  while (days->step() == Step::Row) out.daily.push_back({column::text_or_empty(*days, 0), count_of(*days, 1)});
  // Without senders message_content is never named, so a table lacking that column still gives a
  // result.
  if (!senders) return out;
  // Takes the text before the first ":\n". In "wxid_a:\nhi" the colon is character 7, so the first
  // 6 are kept; > 1 leaves out bodies without a separator or without a name. The groups are raw,
  // so a name with a leading space is a group of its own.
  auto groups = run("SELECT substr(message_content, 1, instr(message_content, ':' || char(10)) - 1) AS s, "
                    "COUNT(*) AS cnt FROM message_all WHERE " + condition +
                    " AND (local_type & 4294967295) = 1 AND instr(message_content, ':' || char(10)) > 1 "
                    "GROUP BY s ORDER BY cnt DESC LIMIT 10");
  if (!groups) return err(groups.error());
  while (groups->step() == Step::Row) {
    out.sender_groups.push_back({column::text_or_empty(*groups, 0), count_of(*groups, 1)});
  }
  return out;
}

// Compares field by field, so that a failure names the figure that differs, and what tells which
// generated input it came from. The lists are compared in order, ties included.
void expect_same_figures(const MessageFigures& got, const MessageFigures& want, const std::string& what) {
  EXPECT_EQ(got.talkers, want.talkers) << what;
  EXPECT_EQ(got.months, want.months) << what;
  EXPECT_EQ(got.kinds, want.kinds) << what;
  EXPECT_EQ(got.hours, want.hours) << what;
}

// The same for one chat. first_time and last_time are compared as read, with 0 for an empty range.
void expect_same_figures(const ChatFigures& got, const ChatFigures& want, const std::string& what) {
  EXPECT_EQ(got.total, want.total) << what;
  EXPECT_EQ(got.first_time, want.first_time) << what;
  EXPECT_EQ(got.last_time, want.last_time) << what;
  EXPECT_EQ(got.daily, want.daily) << what;
  EXPECT_EQ(got.sender_groups, want.sender_groups) << what;
}

// Deterministic choices for the generated histories.
struct Choices {
  // The output of this engine is fixed by the C++ standard, while that of the library's
  // distributions is not. Reducing it by hand gives the same history for a seed on every platform.
  std::mt19937_64 engine;
  // n must not be 0, so pick needs a list with at least one element.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }
};

const std::vector<std::string> kTalkers = {"a@chatroom", "b@chatroom", "c@chatroom", "wxid_1",
                                           "wxid_2",     "wxid_3",     "gh_x",       "filehelper"};

// Rows of every kind the store might hold: times with ties, 0, negative,
// before the Gregorian reform, in the years the C library is not trusted
// with, at the ends of the engine's range and beyond; kinds with sub-types and
// negative ones, more than twenty of them with equal counts; sender prefixes
// that are padded, XML, invalid UTF-8, cut by a NUL or stored compressed; and
// values of the wrong storage class in every column read.
HistoryBuilder varied_history(std::uint64_t seed, bool old_calendar) {
  Choices rng{std::mt19937_64(seed)};
  HistoryBuilder b;
  // The readers under test use only the message store, so no contacts are needed.
  b.options.contact_db = false;
  // Holds both ends of the range the engine can date, each with its neighbour outside. kLastDated
  // - 28799 is 16:00:00 UTC on the last day, which in a zone eight hours ahead is already the year
  // 10000.
  std::vector<std::int64_t> special = {0,          -1,         1,          -86400,     31535999,  31536000,
                                       2145916800, 2147385600, 2147385601, 4102444800, kFirstDated, kFirstDated - 1,
                                       kLastDated, kLastDated + 1, kLastDated - 28799, 1000000000000000,
                                       -1000000000000000, INT64_MAX, INT64_MIN};
  // These days are added only when the engine is known to reckon them the old way.
  if (old_calendar) special.insert(special.end(), {-52695014400, -52694928000, -30610224000});
  // The repeated entries make text the most frequent kind, so that enough rows have a sender to
  // group.
  const std::vector<std::int64_t> kinds = {1, 1, 1, 1, 3, 3, 34, 43, 47, 48, history::appmsg_type(5),
                                           history::appmsg_type(57), history::appmsg_type(6), 10000, 10002,
                                           37, 42, 50, -5, (std::int64_t{7} << 32) | 1, 4294967295, 0};
  // Twelve senders, two more than the statement's limit, so the list is always in danger of being
  // cut inside a tie.
  const std::vector<std::string> senders = {"wxid_a", "wxid_b", "wxid_c", "wxid_d", "wxid_e", "wxid_f",
                                            "wxid_g", "wxid_h", "wxid_i", "wxid_j", "wxid_k", "wxid_l"};
  // "\x80\x80" is a literal of its own because a following a would be read as part of the hex
  // escape. The body with an inner NUL is given a length, without which it would end at the NUL.
  const std::vector<std::string> raw_bodies = {" wxid_c:\n你好", "<b>x:\nhi", ":\n无名", "\x80\x80" "a:\nx",
                                               "名字:\n好", "abc\xff:\nz", "a\x80:\nq", "no colon", "x:y\nz",
                                               std::string("a\0b:\nc", 7), "wxid_a :\n空格", "wxid_a:\n"};
  std::vector<std::int64_t> used;
  for (int i = 0; i < 1500; ++i) {
    Message m;
    m.talker = rng.pick(kTalkers);
    const std::size_t r = rng.below(100);
    // Of 100 draws, 60 fall in the three years from 2023, 12 repeat an earlier time to make ties,
    // 10 are special, 6 lie in 1970, 6 from 2038 on and 6 before 1970. Without the old calendar
    // the last go back at most 12000000000 seconds, about 380 years, and so stay after the
    // Gregorian reform of 1582.
    if (r < 60) m.create_time = 1672531200 + static_cast<std::int64_t>(rng.below(3 * 365 * 86400));
    else if (r < 72 && !used.empty()) m.create_time = rng.pick(used);
    else if (r < 82) m.create_time = rng.pick(special);
    else if (r < 88) m.create_time = static_cast<std::int64_t>(rng.below(31536000));
    else if (r < 94) m.create_time = 2145916800 + static_cast<std::int64_t>(rng.below(2000000000));
    else m.create_time = -static_cast<std::int64_t>(rng.below(old_calendar ? 100000000000 : 12000000000));
    used.push_back(m.create_time);
    // About one row in twelve gets one of thirty further kinds, so there are more than the twenty
    // groups the statement keeps and the cut falls among small, often equal counts.
    m.local_type = rng.below(100) < 8 ? 100 + static_cast<std::int64_t>(rng.below(30)) : rng.pick(kinds);
    if (is_chatroom(m.talker)) {
      const std::size_t mode = rng.below(100);
      // In rooms 70 of 100 messages have a regular prefix, 15 one of the raw bodies and 15 are the
      // user's own.
      if (mode < 70) {
        m.sender = rng.pick(senders);
        m.content = "消息";
      } else if (mode < 85) {
        m.prefix = false;
        m.content = rng.pick(raw_bodies);
      } else {
        m.self = true;
        m.content = "我说";
      }
      const std::size_t body = rng.below(100);
      // Some bodies are stored compressed or as blobs. The statements look at the stored bytes as
      // they are, and the reader must come to the same groups.
      m.body = body < 10 ? history::Body::Zstd : body < 15 ? history::Body::Blob : history::Body::Text;
    } else {
      m.content = "好";
    }
    b.message(m);
  }
  // The statements know nothing of chat settings, so both chats must still be counted. Leaving
  // hidden chats out is the task of a later step.
  b.chat_block("b@chatroom");
  b.chat_deleted("wxid_2");
  const char* odd_rows[] = {
      "(NULL, 1700000000, 1, 'x')", "(42, 1700000001, 1, 'y')", "(42.0, 5, 3, 'z')", "(4.5, 6, 3, 'z')",
      "(X'614063686174726f6f6d', 7, 1, 'w')", "(CAST(X'ff' AS TEXT), 8, 1, 'w')",
      "('a@chatroom', 1700000000.5, 1, 'wxid_a:' || char(10) || 'hi')",
      "('a@chatroom', 1700000000.0, 1, 'wxid_b:' || char(10) || 'x')",
      "('a@chatroom', '2024-01-01 10:00:00', 1, 'wxid_b:' || char(10) || 'x')",
      "('a@chatroom', '1700000000', 1, 'wxid_b:' || char(10) || 'x')",
      "('a@chatroom', '-5', 1, 'wxid_b:' || char(10) || 'x')",
      "('a@chatroom', NULL, 1, 'wxid_c:' || char(10) || 'x')", "('a@chatroom', X'00', 3, 'x')",
      "('a@chatroom', -0.5, 1, 'x')", "('a@chatroom', 1e300, 1, 'x')", "('a@chatroom', 2500000000.25, 1, 'x')",
      "('a@chatroom', 1700000100, 1.0, 'wxid_d:' || char(10) || 'x')",
      "('a@chatroom', 1700000100, '1', 'wxid_d:' || char(10) || 'x')",
      "('a@chatroom', 1700000100, ' 1', 'wxid_d:' || char(10) || 'x')",
      "('a@chatroom', 1700000100, NULL, 'wxid_d:' || char(10) || 'x')",
      "('a@chatroom', 1700000100, 1.9, 'wxid_d:' || char(10) || 'x')",
      "('a@chatroom', 1700000100, X'01', 'wxid_d:' || char(10) || 'x')",
      "('a@chatroom', 1700000200, 1, 123)", "('a@chatroom', 1700000200, 1, X'777869645f7a3a0a6869')",
      "('a@chatroom', 1700000200, 1, X'e5908d3a0a')", "('a@chatroom', 1700000200, 1, CAST(X'6100623a0a63' AS TEXT))",
      "('a@chatroom', 1700000200, 1, CAST(X'ff3a0a' AS TEXT))", "('a@chatroom', 1700000200, 1, NULL)",
      "('wxid_1', 1700000000.0, 1, 'x')", "('wxid_1', '-5', 1, 'x')"};
  for (const char* row : odd_rows) {
    // The integer and string fields of Message cannot hold NULL, reals or blobs in these columns,
    // so the rows go in as SQL literals.
    b.sql(Store::MessageAll,
          std::string("INSERT INTO message_all (talker, create_time, local_type, message_content) VALUES ") + row);
  }
  return b;
}

// Engines before 3.46 reckon a few days before the Gregorian reform their own way.
bool engine_has_old_calendar(const Connection& conn) {
  // The year 300 is no leap year in the Gregorian calendar, so an engine that gives 29 February
  // for this time reckons in its own way.
  auto st = prepare(conn, "SELECT date(-52695014400, 'unixepoch')");
  return st && st->step() == Step::Row && column::text_or_empty(*st, 0) == "0300-02-29";
}

// Chosen for their offsets: whole hours on both sides of UTC, a half hour, three quarters of an
// hour, and in Lord Howe a summer time that moves the clock by only 30 minutes.
const std::vector<std::string> kZones = {"UTC",          "Asia/Shanghai",  "America/New_York",
                                         "Asia/Kolkata", "Asia/Kathmandu", "Australia/Lord_Howe"};

TEST(StatsOnePass, SameAsTheGroupedStatements) {
  bool old_calendar = false;
  {
    // A throwaway connection is enough to ask the engine, and the answer is needed before the
    // first history is generated.
    auto memory = open(":memory:", OpenMode::ReadWriteCreate);
    ASSERT_TRUE(memory.ok());
    old_calendar = engine_has_old_calendar(*memory);
  }
  for (std::uint64_t seed : {1, 2, 3}) {
    TempDir dir;
    auto written = varied_history(seed, old_calendar).write(dir.path());
    ASSERT_TRUE(written.ok()) << written.error();
    // Opens the store directly, with no scan and no context, because the readers take a
    // connection.
    auto conn = open(history::database_dir(dir.path()) / "message_all.db", OpenMode::MessageStore);
    ASSERT_TRUE(conn.ok());

    for (const std::string& zone : kZones) {
      // A missing zone is a failure except on Windows, where it is only skipped. Continuing
      // without the data would compare the wrong hours.
      if (!testsupport::zone_installed(zone)) {
#ifndef _WIN32
        ADD_FAILURE() << "time zone data for " << zone << " is not installed (package tzdata)";
#endif
        continue;
      }
      // Lives for one turn of the loop, so reader and statements both run in this zone and the
      // former one is back before the next.
      testsupport::ScopedTimeZone tz(zone);
      auto got = read_message_figures(*conn);
      auto want = statement_message_figures(*conn);
      ASSERT_TRUE(got.ok() && want.ok());
      expect_same_figures(*got, *want, "seed " + std::to_string(seed) + ", " + zone);
    }

    std::vector<std::string> talkers = kTalkers;
    // A talker without rows checks the zero figures.
    talkers.push_back("none@chatroom");
    const std::optional<std::int64_t> no_bound;
    // Open and closed bounds, a reversed range, the single second 0 and the extremes of the
    // integer type. The zone loop is not repeated for them because the figures of a chat use UTC
    // days.
    const std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> ranges = {
        {no_bound, no_bound},   {1700000000, no_bound}, {no_bound, 1700000000}, {1680000000, 1720000000},
        {1720000000, 1680000000}, {0, 0},               {INT64_MIN, INT64_MAX}, {-100, 2147385600}};
    for (const std::string& talker : talkers) {
      for (const auto& [start, end] : ranges) {
        for (bool senders : {false, true}) {
          const ChatPeriod range{talker, start, end};
          auto got = read_chat_figures(*conn, range, senders);
          auto want = statement_chat_figures(*conn, range, senders);
          ASSERT_TRUE(got.ok() && want.ok()) << talker;
          expect_same_figures(*got, *want,
                              "seed " + std::to_string(seed) + ", " + talker + " [" +
                                  (start ? std::to_string(*start) : "") + ", " + (end ? std::to_string(*end) : "") +
                                  "], senders " + std::to_string(senders));
        }
      }
    }
  }
}

// Of several missing columns, the one the statements name first decides the error text.
TEST(StatsOnePass, MissingColumnsFailAsTheStatementsDo) {
  // The fourth table lacks only message_content, which the account figures do not need, so they
  // succeed on it. The seventh has only local_type and fails on talker, the column the first
  // account statement names.
  const char* tables[] = {
      "CREATE TABLE message_all (talker, create_time, message_content)",
      "CREATE TABLE message_all (talker, local_type, message_content)",
      "CREATE TABLE message_all (create_time, local_type, message_content)",
      "CREATE TABLE message_all (talker, create_time, local_type)",
      "CREATE TABLE message_all (create_time, local_type)",
      "CREATE TABLE message_all (talker, message_content)",
      "CREATE TABLE message_all (local_type)",
      "CREATE TABLE other (x)",
  };
  for (const char* table : tables) {
    TempDir dir;
    auto conn = open(dir / "m.db", OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn.ok());
    auto create = prepare(*conn, table);
    ASSERT_TRUE(create.ok());
    ASSERT_EQ(create->step(), Step::Done);

    auto got = read_message_figures(*conn);
    auto want = statement_message_figures(*conn);
    // Success is compared before any text, since some of these tables are good enough for one
    // reader and not for another.
    ASSERT_EQ(got.ok(), want.ok()) << table;
    if (!got.ok()) {
      EXPECT_EQ(got.error().text(), want.error().text()) << table;
    }
    // Asked without senders, the table that lacks message_content succeeds; asked with them, it
    // fails.
    for (bool senders : {false, true}) {
      // The lower bound puts create_time into the condition as well, so the order in which the
      // columns are named is tested with a bounded range.
      auto chat = read_chat_figures(*conn, ChatPeriod{"a@chatroom", 1, {}}, senders);
      auto chat_want = statement_chat_figures(*conn, ChatPeriod{"a@chatroom", 1, {}}, senders);
      ASSERT_EQ(chat.ok(), chat_want.ok()) << table;
      if (!chat.ok()) {
        EXPECT_EQ(chat.error().text(), chat_want.error().text()) << table << " " << senders;
      }
    }
  }
}

}  // namespace
}  // namespace morvane
