// Times: the parser of the start and end arguments, and the formatters of
// every time the server writes. Calendar texts are in the process's clock
// (UTC unless set otherwise at startup) in both directions, so a time copied
// from a reply names the same second when passed back; "now" is shown in
// local time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/result.h"

namespace morvane {

// The clock of the calendar texts the server reads and writes.
struct TimeZone {
  enum class Kind { Utc, Local, Fixed };
  Kind kind = Kind::Utc;
  std::int32_t offset = 0;  // Fixed: seconds east of UTC
  bool operator==(const TimeZone&) const = default;
};

// "UTC" (any case), "local" (the machine's zone, with its daylight-saving
// rules) or a fixed offset "+HH:MM" / "-HH:MM" (up to 14 hours; "+00:00" is
// UTC). The error names the value.
[[nodiscard]] Result<TimeZone, AppError> parse_time_zone(std::string_view text);

// Sets the clock for the rest of the process: once, at startup, before any
// other thread reads times.
void set_time_zone(const TimeZone& zone);
const TimeZone& time_zone();

// The clock's name in replies and descriptions, fixed when it is set:
// "UTC", "UTC+08:00", or for "local" "本机时区（启动时 UTC+08:00）".
const std::string& time_zone_label();

// Seconds east of UTC of the clock at the instant `t` (0 where the machine
// cannot convert `t`).
std::int64_t zone_offset(std::int64_t t);

// The instant `t` as the clock shows it, read as UTC: t + zone_offset(t),
// held at the int64 limits.
std::int64_t wall_time(std::int64_t t);

// Parses a time argument into Unix seconds; a calendar text is read in the
// clock. `end_of_day` makes a date alone mean 23:59:59 of that day. The error is the exact text the tool returns.
// Calendar texts need a four-digit year and two-digit other fields (2026-01-05 09:30).
[[nodiscard]] Result<std::int64_t, AppError> parse_time(std::string_view text, bool end_of_day);

// "%Y-%m-%d %H:%M:%S" in the clock; "" when the date cannot be represented.
std::string format_datetime(std::int64_t t);
// format_datetime appended to `out`; nothing when the date cannot be represented.
void append_datetime(std::string& out, std::int64_t t);
// format_clock appended to `out`; nothing when the date cannot be represented.
void append_clock(std::string& out, std::int64_t t);
// "%Y-%m-%d" in the clock.
std::string format_date(std::int64_t t);
// "%H:%M:%S" in the clock.
std::string format_clock(std::int64_t t);
// "%Y-%m-%d" and the weekday name, for example "2026-01-01 星期四" (in the clock).
std::string format_day_heading(std::int64_t t);
// Local current time as "%Y%m%d_%H%M%S".
std::string now_stamp();
// Local current time as "%Y-%m-%d %H:%M:%S".
std::string now_datetime();

}  // namespace morvane
