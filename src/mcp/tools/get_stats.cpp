#include <string>
#include <string_view>
#include <vector>

#include "core/timefmt.h"
#include "db/stats.h"
#include "mcp/tools/tools.h"

namespace morvane {
namespace {

// Sent with each session result, whatever kind of chat it is. Nothing here cuts the list to ten:
// write_session writes as many senders as it is given.
constexpr const char* kSessionHint = "发言排行仅统计群聊文本消息（限前 10 名）。";

// The array member `name` of objects {"count": …, `what`: …}, one per item;
// `what` sorts after "count" in every use.
template <class Item, class Value>
void write_counts(JsonWriter& out, std::string_view name, const std::vector<Item>& items, std::string_view what,
                  Value Item::*field) {
  // The member pointer picks the second field, so one template serves item types whose fields
  // differ: an HourCount with count 12 and hour 9 becomes an object of those two members. No items
  // gives an empty array.
  out.key(name);
  out.begin_array();
  for (const Item& item : items) {
    out.begin_object();
    out.member("count", item.count);
    out.member(what, item.*field);
    out.end_object();
  }
  out.end_array();
}

void write_global(JsonWriter& out, const GlobalStats& s) {
  out.begin_object();
  out.member("biz_count", s.biz_count);
  out.member("friend_blocked", s.friend_blocked);
  out.member("friend_count", s.friend_count);
  out.member("friend_deleted", s.friend_deleted);
  out.member("friend_normal", s.friend_normal);
  out.member("friend_stranger", s.friend_stranger);
  out.member("group_count", s.group_count);
  out.member("group_session_count", s.group_session_count);
  if (s.hidden_left_out) out.member("hidden", "按设置（mcp_hidden_chats）隐藏的会话不计入这里的任何数字");
  write_counts(out, "hourly_distribution", s.hourly_distribution, "hour", &HourCount::hour);
  write_counts(out, "monthly_trend", s.monthly_trend, "month", &MonthCount::month);
  out.member("private_message_count", s.private_message_count);
  out.member("private_session_count", s.private_session_count);
  write_counts(out, "private_top_sessions", s.private_top_sessions, "name", &NamedCount::name);
  write_time_zone(out);
  write_counts(out, "top_sessions", s.top_sessions, "name", &NamedCount::name);
  out.member("total_contacts", s.total_contacts);
  out.member("total_messages", s.total_messages);
  out.member("total_sessions", s.total_sessions);
  out.key("type_distribution");
  out.begin_array();
  for (const KindCount& k : s.type_distribution) {
    out.begin_object();
    out.member("count", k.count);
    out.member("label", k.label);
    out.member("msg_type", k.msg_type);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

void write_session(JsonWriter& out, const SessionStats& s) {
  out.begin_object();
  write_counts(out, "daily", s.daily, "date", &DayCount::date);
  out.member("first_time", format_datetime(s.first_time));
  out.member("hint", kSessionHint);
  out.member("last_time", format_datetime(s.last_time));
  out.member("session", s.session);
  out.member("talker", s.talker);
  write_time_zone(out);
  write_counts(out, "top_senders", s.top_senders, "name", &NamedCount::name);
  out.member("total", s.total);
  out.end_object();
}

}  // namespace

ToolStatus get_stats_tool(const McpContext& ctx, const GetStatsArgs& args, JsonWriter& out,
                          ProgressReporter& progress) {
  if (!args.talker.empty()) {
    auto stats = compute_session_stats(ctx, args.talker, args.start, args.end, &progress);
    MORVANE_TRY(stats);
    write_session(out, *stats);
    return Unit{};
  }
  auto stats = compute_global_stats(ctx, &progress);
  MORVANE_TRY(stats);
  write_global(out, *stats);
  // Names come from the stores; one that the writer cannot take is reported
  // as this tool's failure.
  if (out.failed()) return err(AppError::reply("统计序列化失败: " + out.failure()));
  return Unit{};
}

}  // namespace morvane
