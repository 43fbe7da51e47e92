// The statistics behind get_stats: figures of the whole account (message
// totals, chat and address-book counts, busiest chats, months, message kinds,
// local hours) and of one chat within a time range (days, top senders).
// The message figures of the account come from one pass over message_all and
// those of a chat from one pass over its rows, counted here exactly as the
// engine's grouped statements would count them (same groups, same order of
// equal counts, same local hours). Nothing here knows about JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/message_condition.h"
#include "core/progress.h"
#include "core/result.h"
#include "core/sqlite_connection.h"
#include "db/context.h"

namespace morvane {

struct NamedCount {
  std::string name;
  std::uint64_t count = 0;
  bool operator==(const NamedCount&) const = default;
};

struct MonthCount {
  std::string month;  // "YYYY-MM", UTC
  std::uint64_t count = 0;
  bool operator==(const MonthCount&) const = default;
};

struct KindCount {
  std::int64_t msg_type = 0;  // base kind
  std::string label;
  std::uint64_t count = 0;
  bool operator==(const KindCount&) const = default;
};

struct HourCount {
  std::uint32_t hour = 0;  // local time
  std::uint64_t count = 0;
  bool operator==(const HourCount&) const = default;
};

struct DayCount {
  std::string date;  // "YYYY-MM-DD", UTC
  std::uint64_t count = 0;
  bool operator==(const DayCount&) const = default;
};

struct GlobalStats {
  std::uint64_t total_messages = 0;
  std::uint32_t total_contacts = 0;
  std::uint32_t total_sessions = 0;
  std::vector<MonthCount> monthly_trend;  // newest first, at most six
  std::vector<NamedCount> top_sessions;   // chat rooms, at most five
  std::uint64_t private_message_count = 0;
  std::uint32_t private_session_count = 0;
  std::vector<NamedCount> private_top_sessions;  // at most five
  std::uint32_t group_session_count = 0;
  std::uint32_t friend_count = 0;
  std::uint32_t group_count = 0;
  std::uint32_t biz_count = 0;
  std::uint32_t friend_normal = 0;
  std::uint32_t friend_blocked = 0;
  std::uint32_t friend_stranger = 0;
  std::uint32_t friend_deleted = 0;
  std::vector<KindCount> type_distribution;  // most frequent first, at most twenty
  std::vector<HourCount> hourly_distribution;  // always the 24 hours in order
  bool hidden_left_out = false;  // chats are hidden (mcp_hidden_chats): no figure counts them
};

struct SessionStats {
  std::string session;  // the chat's name, or the talker when it has none
  std::string talker;
  std::uint64_t total = 0;
  std::int64_t first_time = 0;  // Unix seconds; 0 for an empty range
  std::int64_t last_time = 0;
  std::vector<DayCount> daily;           // oldest first
  std::vector<NamedCount> top_senders;   // chat rooms only, at most ten
};

// What one pass over every row of message_all gives: the rows, in shape and
// order, that these grouped statements return:
//   talkers: "SELECT talker, COUNT(*) FROM message_all GROUP BY talker"
//     (name = the talker as text, empty when it is not valid text);
//   months:  "... strftime('%Y-%m', create_time, 'unixepoch') AS m ...
//     WHERE create_time > 0 GROUP BY m ORDER BY m DESC LIMIT 6";
//   kinds:   "... (local_type & 4294967295) AS t ... GROUP BY t
//     ORDER BY COUNT(*) DESC LIMIT 20";
//   hours:   "... CAST(strftime('%H', create_time, 'unixepoch', 'localtime')
//     AS INTEGER) AS h ... WHERE create_time > 0 GROUP BY h", by hour.
struct MessageFigures {
  std::vector<NamedCount> talkers;
  std::vector<MonthCount> months;
  std::vector<KindCount> kinds;
  std::array<std::uint64_t, 24> hours{};
};

// Only rows that meet `rows` (none: every row) take part. Fails when the
// statement cannot be prepared; a read error during the pass ends it,
// keeping what was counted.
[[nodiscard]] Result<MessageFigures, AppError> read_message_figures(const Connection& conn,
                                                                    const ScopeCondition& rows = {});

// One chat within [start, end], each bound optional.
struct ChatPeriod {
  std::string_view talker;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  const std::vector<std::string>* hidden = nullptr;  // chats with no rows here, as an unknown one
};

// What one pass over a chat's rows gives, each figure as the matching
// statement over those rows returns it: the count with the earliest and latest create_time (0 when there
// is none or it is not an integer), the messages per UTC day oldest first
// ("date(create_time, 'unixepoch')", empty text for times it cannot show), and,
// when senders are asked for, the ten largest groups of the text messages by
// the stored prefix before the first ":" and line feed, before any trimming or
// filtering (name empty where the prefix is not valid text).
struct ChatFigures {
  std::uint64_t total = 0;
  std::int64_t first_time = 0;
  std::int64_t last_time = 0;
  std::vector<DayCount> daily;
  std::vector<NamedCount> sender_groups;
};

// Fails when the statement cannot be prepared or bound, or a row cannot be read.
[[nodiscard]] Result<ChatFigures, AppError> read_chat_figures(const Connection& conn, const ChatPeriod& range,
                                                              bool senders);

// Progress of the two statistics below, when `progress` is given: out of
// kStatsSteps, 0 at the start, 1 once the directory and the store are ready,
// and between 1 and 2 while the pass over the messages runs.
inline constexpr double kStatsSteps = 2;

// The whole account, leaving out blocked and deleted chats from the message
// totals, chat counts and top lists, and the hidden chats from every figure. Fails when the contact directory cannot
// be loaded, the message store cannot be opened, or the pass cannot be
// prepared.
[[nodiscard]] Result<GlobalStats, AppError> compute_global_stats(const McpContext& ctx,
                                                                 ProgressReporter* progress = nullptr);

// One chat within [start, end] (each bound optional). Fails when the contact
// directory cannot be loaded, the message store cannot be opened, or the
// chat's rows cannot be read.
[[nodiscard]] Result<SessionStats, AppError> compute_session_stats(const McpContext& ctx, std::string_view talker,
                                                                   std::optional<std::int64_t> start,
                                                                   std::optional<std::int64_t> end,
                                                                   ProgressReporter* progress = nullptr);

}  // namespace morvane
