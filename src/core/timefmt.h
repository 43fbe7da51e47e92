// Times: the parser of the start and end arguments, and the formatters of
// every time the server writes. Calendar texts are UTC in both directions;
// only "now" is shown in local time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace morvane {

// Parses a time argument into Unix seconds. `end_of_day` makes a date alone
// mean 23:59:59 of that day. The error is the exact text the tool returns.
// Calendar texts need a four-digit year and two-digit other fields (2026-01-05 09:30).
[[nodiscard]] Result<std::int64_t> parse_time(std::string_view text, bool end_of_day);

// "%Y-%m-%d %H:%M:%S" in UTC; "" when the date cannot be represented.
std::string format_datetime(std::int64_t t);
// format_datetime appended to `out`; nothing when the date cannot be represented.
void append_datetime(std::string& out, std::int64_t t);
// format_clock appended to `out`; nothing when the date cannot be represented.
void append_clock(std::string& out, std::int64_t t);
// "%Y-%m-%d" in UTC.
std::string format_date(std::int64_t t);
// "%H:%M:%S" in UTC.
std::string format_clock(std::int64_t t);
// "%Y-%m-%d" and the weekday name, for example "2026-01-01 星期四" (UTC).
std::string format_day_heading(std::int64_t t);
// Local current time as "%Y%m%d_%H%M%S".
std::string now_stamp();
// Local current time as "%Y-%m-%d %H:%M:%S".
std::string now_datetime();

}  // namespace morvane
