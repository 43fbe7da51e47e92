#include "core/timefmt.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

#include "core/platform.h"
#include "core/utf8.h"

namespace morvane {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Calendar texts are read and written with exactly four-digit years, so the
// representable range is 0000-01-01 00:00:00 to 9999-12-31 23:59:59 UTC.
constexpr int kMinYear = 0;
constexpr int kMaxYear = 9999;

struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days from 1970-01-01 to the given proleptic Gregorian date (H. Hinnant's
// days_from_civil). Pure arithmetic, valid far beyond the four-digit years.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil; `z` must stay far from the int64 limits.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The calendar fields of `t` read as UTC, or false when its year is outside the range.
struct CivilTime {
  CivilDate date;
  int hour, minute, second;
  int weekday;  // 0 = Monday
};

bool to_civil_utc(std::int64_t t, CivilTime& out) {
  static const std::int64_t kMin = days_from_civil(kMinYear, 1, 1) * kSecondsPerDay;
  static const std::int64_t kMax = days_from_civil(kMaxYear + 1, 1, 1) * kSecondsPerDay - 1;
  if (t < kMin || t > kMax) return false;
  const std::int64_t days = floor_div(t, kSecondsPerDay);
  const std::int64_t secs = t - days * kSecondsPerDay;
  out.date = civil_from_days(days);
  out.hour = static_cast<int>(secs / 3600);
  out.minute = static_cast<int>(secs / 60 % 60);
  out.second = static_cast<int>(secs % 60);
  out.weekday = static_cast<int>(((days + 3) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  return true;
}

// Reads exactly `n` ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// The integer form: an optional sign and digits whose value fits in int64.
bool parse_integer(std::string_view s, std::int64_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  // Accumulate the magnitude as unsigned so that -9223372036854775808 fits.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t m = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const unsigned digit = static_cast<unsigned>(s[i] - '0');
    if (m > (limit - digit) / 10) return false;
    m = m * 10 + digit;
  }
  value = negative ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m);
  return true;
}

// One of "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS" (with " " or
// "T" before the time), every field exactly as wide as shown.
bool parse_calendar(std::string_view s, bool end_of_day, std::int64_t& t) {
  if (s.size() != 10 && s.size() != 16 && s.size() != 19) return false;
  int year, month, day;
  if (!read_digits(s, 0, 4, year) || s[4] != '-' || !read_digits(s, 5, 2, month) || s[7] != '-' ||
      !read_digits(s, 8, 2, day)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  int hour = 0, minute = 0, second = 0;
  if (s.size() == 10) {
    if (end_of_day) {
      hour = 23;
      minute = 59;
      second = 59;
    }
  } else {
    if ((s[10] != ' ' && s[10] != 'T') || !read_digits(s, 11, 2, hour) || s[13] != ':' ||
        !read_digits(s, 14, 2, minute)) {
      return false;
    }
    if (s.size() == 19 && (s[16] != ':' || !read_digits(s, 17, 2, second))) return false;
    if (hour > 23 || minute > 59 || second > 59) return false;
  }
  t = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return true;
}

std::string format_fields(const char* pattern, int a, int b, int c) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, pattern, a, b, c);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Writes `value` (0 or more) as exactly `width` digits, dropping higher ones.
char* put_digits(char* p, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// "YYYY-MM-DD" at `p`; the year is always within 0..9999 here.
char* put_date(char* p, const CivilDate& d) {
  p = put_digits(p, d.year, 4);
  *p++ = '-';
  p = put_digits(p, d.month, 2);
  *p++ = '-';
  return put_digits(p, d.day, 2);
}

// "HH:MM:SS" at `p`.
char* put_clock(char* p, const CivilTime& c) {
  p = put_digits(p, c.hour, 2);
  *p++ = ':';
  p = put_digits(p, c.minute, 2);
  *p++ = ':';
  return put_digits(p, c.second, 2);
}

std::string format_date_of(const CivilDate& d) {
  char buf[10];
  return std::string(buf, put_date(buf, d));
}

TimeZone g_zone;               // set once at startup
std::string g_label = "UTC";  // its name, fixed with it

// Seconds east of UTC of the machine's zone at `t`; 0 when it cannot convert `t`.
std::int64_t local_offset(std::int64_t t) {
  const std::optional<std::tm> tm = platform::local_time(t);
  if (!tm) return 0;
  const std::int64_t wall = days_from_civil(tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday) * kSecondsPerDay +
                            tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec;
  return wall - t;
}

// "+08:00" / "-05:30".
std::string offset_text(std::int64_t offset) {
  const char sign = offset < 0 ? '-' : '+';
  const std::int64_t m = (offset < 0 ? -offset : offset) / 60;
  return sign + format_fields("%02d:%02d", static_cast<int>(m / 60), static_cast<int>(m % 60), 0).substr(0, 5);
}

// The instant whose wall-clock time in the clock is `wall` (seconds of a
// calendar text read as UTC). In "local" the offsets a day before and a day
// after give the candidates: a wall time that a change of offset repeats is
// its earlier instant, one that it skips is read with the offset in force
// before the change.
std::int64_t instant_of_wall(std::int64_t wall) {
  if (g_zone.kind == TimeZone::Kind::Utc) return wall;
  if (g_zone.kind == TimeZone::Kind::Fixed) return wall - g_zone.offset;
  const std::int64_t before = wall - local_offset(wall - kSecondsPerDay);
  const std::int64_t after = wall - local_offset(wall + kSecondsPerDay);
  auto shows = [wall](std::int64_t t) { return t + local_offset(t) == wall; };
  if (shows(before) && shows(after)) return std::min(before, after);
  if (shows(after)) return after;
  return before;
}

// The current local time; all fields zero when the conversion fails.
std::tm local_now() { return platform::local_time(std::time(nullptr)).value_or(std::tm{}); }

}  // namespace

Result<TimeZone, AppError> parse_time_zone(std::string_view text) {
  const std::string_view s = trim_ws(text);
  if (equals_ascii_nocase(s, "UTC")) return TimeZone{};
  if (s == "local") return TimeZone{.kind = TimeZone::Kind::Local, .offset = 0};
  int hours = 0, minutes = 0;
  if (s.size() == 6 && (s[0] == '+' || s[0] == '-') && read_digits(s, 1, 2, hours) && s[3] == ':' &&
      read_digits(s, 4, 2, minutes) && minutes < 60 && hours * 60 + minutes <= 14 * 60) {
    const int offset = (s[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    if (offset == 0) return TimeZone{};
    return TimeZone{.kind = TimeZone::Kind::Fixed, .offset = offset};
  }
  return err(AppError::message("时区 \"" + std::string(s) + "\" 无效（可选 UTC、local 或 +08:00 这样的偏移）",
                               ErrorKind::BadValue));
}

void set_time_zone(const TimeZone& zone) {
  g_zone = zone;
  g_label = zone.kind == TimeZone::Kind::Local ? "本机时区（启动时 UTC" + offset_text(local_offset(std::time(nullptr))) + "）"
            : zone.kind == TimeZone::Kind::Fixed ? "UTC" + offset_text(zone.offset)
                                                 : "UTC";
}

const TimeZone& time_zone() { return g_zone; }

std::int64_t zone_offset(std::int64_t t) {
  switch (g_zone.kind) {
    case TimeZone::Kind::Utc: return 0;
    case TimeZone::Kind::Fixed: return g_zone.offset;
    case TimeZone::Kind::Local: return local_offset(t);
  }
  return 0;
}

const std::string& time_zone_label() { return g_label; }

std::int64_t wall_time(std::int64_t t) {
  const std::int64_t offset = zone_offset(t);
  if (offset > 0 && t > std::numeric_limits<std::int64_t>::max() - offset) return std::numeric_limits<std::int64_t>::max();
  if (offset < 0 && t < std::numeric_limits<std::int64_t>::min() - offset) return std::numeric_limits<std::int64_t>::min();
  return t + offset;
}

namespace {

// The calendar fields of `t` in the clock.
bool to_civil(std::int64_t t, CivilTime& out) { return to_civil_utc(wall_time(t), out); }

}  // namespace

Result<std::int64_t, AppError> parse_time(std::string_view text, bool end_of_day) {
  std::string_view s = trim_ws(text);
  while (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  if (s.empty()) return err(AppError::message("时间参数为空", ErrorKind::BadValue));

  std::int64_t value = 0;
  if (parse_integer(s, value)) {
    const std::uint64_t m = value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                      : static_cast<std::uint64_t>(value);
    if (m < 100000000ULL) {
      return err(AppError::message("数字时间戳过短，请传日期或 10 位 Unix 秒", ErrorKind::BadValue));
    }
    if (m >= 100000000000ULL && m < 100000000000000ULL) return value / 1000;  // milliseconds
    return value;
  }

  if (parse_calendar(s, end_of_day, value)) return instant_of_wall(value);

  std::string message = "无法解析时间 \"";
  message.append(s);
  message.append("\"（支持 2026-01-01、2026-01-01 12:30:00、10 位 Unix 秒）");
  return err(AppError::message(std::move(message), ErrorKind::BadValue));
}

void append_datetime(std::string& out, std::int64_t t) {
  CivilTime c;
  if (!to_civil(t, c)) return;
  char buf[19];
  char* p = put_date(buf, c.date);
  *p++ = ' ';
  out.append(buf, put_clock(p, c));
}

void append_clock(std::string& out, std::int64_t t) {
  CivilTime c;
  if (!to_civil(t, c)) return;
  char buf[8];
  out.append(buf, put_clock(buf, c));
}

std::string format_datetime(std::int64_t t) {
  std::string out;
  append_datetime(out, t);
  return out;
}

std::string format_date(std::int64_t t) {
  CivilTime c;
  if (!to_civil(t, c)) return {};
  return format_date_of(c.date);
}

std::string format_clock(std::int64_t t) {
  std::string out;
  append_clock(out, t);
  return out;
}

std::string format_day_heading(std::int64_t t) {
  static constexpr const char* kWeekdays[] = {"星期一", "星期二", "星期三", "星期四",
                                              "星期五", "星期六", "星期日"};
  CivilTime c;
  if (!to_civil(t, c)) return {};
  return format_date_of(c.date) + " " + kWeekdays[c.weekday];
}

std::string now_stamp() {
  const std::tm tm = local_now();
  return format_fields("%04d%02d%02d_", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) +
         format_fields("%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string now_datetime() {
  const std::tm tm = local_now();
  return format_fields("%04d-%02d-%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) +
         format_fields("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace morvane
