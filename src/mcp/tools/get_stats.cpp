#include <exception>
#include <string>
#include <utility>

#include "core/timefmt.h"
#include "db/stats.h"
#include "mcp/tools/tools.h"

namespace morvane {
namespace {

using nlohmann::json;

constexpr const char* kSessionHint = "发言排行仅统计群聊文本消息（限前 10 名）。";

json named_counts(const std::vector<NamedCount>& list) {
  json out = json::array();
  for (const NamedCount& n : list) out.push_back({{"name", n.name}, {"count", n.count}});
  return out;
}

json global_object(const GlobalStats& s) {
  json months = json::array();
  for (const MonthCount& m : s.monthly_trend) months.push_back({{"month", m.month}, {"count", m.count}});
  json kinds = json::array();
  for (const KindCount& k : s.type_distribution) {
    kinds.push_back({{"msg_type", k.msg_type}, {"label", k.label}, {"count", k.count}});
  }
  json hours = json::array();
  for (const HourCount& h : s.hourly_distribution) hours.push_back({{"hour", h.hour}, {"count", h.count}});
  return {
      {"total_messages", s.total_messages},
      {"total_contacts", s.total_contacts},
      {"total_sessions", s.total_sessions},
      {"monthly_trend", std::move(months)},
      {"top_sessions", named_counts(s.top_sessions)},
      {"private_message_count", s.private_message_count},
      {"private_session_count", s.private_session_count},
      {"private_top_sessions", named_counts(s.private_top_sessions)},
      {"group_session_count", s.group_session_count},
      {"friend_count", s.friend_count},
      {"group_count", s.group_count},
      {"biz_count", s.biz_count},
      {"friend_normal", s.friend_normal},
      {"friend_blocked", s.friend_blocked},
      {"friend_stranger", s.friend_stranger},
      {"friend_deleted", s.friend_deleted},
      {"type_distribution", std::move(kinds)},
      {"hourly_distribution", std::move(hours)},
  };
}

json session_object(const SessionStats& s) {
  json days = json::array();
  for (const DayCount& d : s.daily) days.push_back({{"date", d.date}, {"count", d.count}});
  return {
      {"session", s.session},
      {"talker", s.talker},
      {"total", s.total},
      {"first_time", format_datetime(s.first_time)},
      {"last_time", format_datetime(s.last_time)},
      {"daily", std::move(days)},
      {"top_senders", named_counts(s.top_senders)},
      {"hint", kSessionHint},
  };
}

}  // namespace

ToolResult get_stats_tool(McpContext& ctx, const GetStatsArgs& args) {
  if (!args.talker.empty()) {
    auto stats = compute_session_stats(ctx, args.talker, args.start, args.end);
    if (!stats) return err("统计失败: " + stats.error().text());
    return session_object(*stats);
  }
  auto stats = compute_global_stats(ctx);
  if (!stats) return err("统计失败: " + stats.error().text());
  json out = global_object(*stats);
  // Names come from the stores; make sure the writer accepts every one of them
  // here, so that a bad one is reported as this tool's failure.
  try {
    (void)out.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return err("统计序列化失败: " + std::string(e.what()));
  }
  return out;
}

}  // namespace morvane
