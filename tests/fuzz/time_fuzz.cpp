// The time parser on any text. A text either parses or fails with one of the
// three error texts; a calendar text parses to the second it names, which
// formats back to that text, inside the years 0000 to 9999; and every time
// that formats at all parses back to the same second, whatever form it came in.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/timefmt.h"
#include "core/utf8.h"
#include "fuzz_check.h"

using namespace morvane;

namespace {

// The text the parser looks at: trimmed, trailing "Z" letters removed.
std::string_view significant(std::string_view text) {
  std::string_view s = trim_ws(text);
  while (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The integer form: an optional sign and digits that fit in 64 bits.
bool integer_form(std::string_view s, std::int64_t& value) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!all_digits(digits)) return false;
  // from_chars takes "-" but not "+".
  if (s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

// The date-time text a calendar form names, or "" when `s` is not one.
std::string calendar_form(std::string_view s, bool end_of_day) {
  auto digits_at = [&](std::size_t pos, std::size_t n) { return all_digits(s.substr(pos, n)); };
  if (s.size() != 10 && s.size() != 16 && s.size() != 19) return {};
  if (!digits_at(0, 4) || s[4] != '-' || !digits_at(5, 2) || s[7] != '-' || !digits_at(8, 2)) return {};
  std::string out(s.substr(0, 10));
  if (s.size() == 10) return out + (end_of_day ? " 23:59:59" : " 00:00:00");
  if ((s[10] != ' ' && s[10] != 'T') || !digits_at(11, 2) || s[13] != ':' || !digits_at(14, 2)) return {};
  out += ' ';
  out += s.substr(11, 5);
  if (s.size() == 16) return out + ":00";
  if (s[16] != ':' || !digits_at(17, 2)) return {};
  out += s.substr(16);
  return out;
}

void check_formats(std::int64_t t) {
  static const std::int64_t kFirst = *parse_time("0000-01-01", false);
  static const std::int64_t kLast = *parse_time("9999-12-31", true);
  const std::string shown = format_datetime(t);
  if (t < kFirst || t > kLast) {
    FUZZ_CHECK(shown.empty() && format_date(t).empty() && format_clock(t).empty() && format_day_heading(t).empty(),
               "a time outside the calendar formats as empty text");
    return;
  }
  FUZZ_CHECK(shown.size() == 19, "date-time is YYYY-MM-DD HH:MM:SS");
  auto again = parse_time(shown, false);
  FUZZ_CHECK(again.ok() && *again == t, "a formatted time parses back to the same second");
  FUZZ_CHECK(format_date(t) == shown.substr(0, 10), "the date is the date-time's first ten characters");
  FUZZ_CHECK(format_clock(t) == shown.substr(11), "the clock time is the date-time's last eight characters");
  const std::string heading = format_day_heading(t);
  FUZZ_CHECK(heading.starts_with(shown.substr(0, 10) + " 星期") && heading.size() == 10 + 1 + 9,
             "the day heading is the date and a weekday name");
  std::string appended = "x";
  append_datetime(appended, t);
  FUZZ_CHECK(appended == "x" + shown, "append_datetime appends format_datetime");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = morvane::fuzz::as_text(data, size);
  const std::string_view s = significant(text);
  for (bool end_of_day : {false, true}) {
    const Result<std::int64_t, AppError> parsed = parse_time(text, end_of_day);
    std::int64_t value = 0;
    if (s.empty()) {
      FUZZ_CHECK(!parsed.ok() && parsed.error().text() == "时间参数为空", "blank time text");
    } else if (integer_form(s, value)) {
      const std::uint64_t m = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
      if (m < 100000000) {
        FUZZ_CHECK(!parsed.ok() && parsed.error().text() == "数字时间戳过短，请传日期或 10 位 Unix 秒", "short number");
      } else if (m >= 100000000000 && m - 100000000000 <= 99899999999999) {
        FUZZ_CHECK(parsed.ok() && *parsed == value / 1000, "milliseconds are cut to seconds toward zero");
      } else {
        FUZZ_CHECK(parsed.ok() && *parsed == value, "seconds are taken as they are");
      }
    } else if (parsed.ok()) {
      const std::string named = calendar_form(s, end_of_day);
      FUZZ_CHECK(!named.empty(), "only the integer and calendar forms parse");
      FUZZ_CHECK(format_datetime(*parsed) == named, "a calendar text names the second it parses to");
    } else {
      FUZZ_CHECK(parsed.error().text() == "无法解析时间 \"" + std::string(s) +
                                       "\"（支持 2026-01-01、2026-01-01 12:30:00、10 位 Unix 秒）",
                 "an unreadable time names the text");
    }
    if (parsed.ok()) check_formats(*parsed);
  }
  return 0;
}
