// The statistics behind get_stats: figures of the whole account (message
// totals, chat and address-book counts, busiest chats, months, message kinds,
// local hours) and of one chat within a time range (days, top senders).
// Every figure comes from grouped statements; nothing here knows about JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/context.h"
#include "core/result.h"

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

// The whole account, leaving out blocked and deleted chats from the message
// totals, chat counts and top lists. Fails when the contact directory cannot
// be loaded, the message store cannot be opened, or a statement cannot be
// prepared.
[[nodiscard]] Result<GlobalStats, AppError> compute_global_stats(McpContext& ctx);

// One chat within [start, end] (each bound optional). Fails when the contact
// directory cannot be loaded, the message store cannot be opened, or a
// statement cannot be prepared or bound.
[[nodiscard]] Result<SessionStats, AppError> compute_session_stats(McpContext& ctx, std::string_view talker,
                                                                   std::optional<std::int64_t> start,
                                                                   std::optional<std::int64_t> end);

}  // namespace morvane
