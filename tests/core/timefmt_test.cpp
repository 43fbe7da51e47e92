/*
 * Pins down how time texts become Unix seconds and how seconds become texts. Tables feed accepted
 * and rejected texts to parse_time and instants to the formatters, and round trips join the two
 * directions. Both directions follow one shared time zone setting, which the plain parsing and
 * formatting tables expect to be UTC. Tests that need another zone set it through a Clock object,
 * which puts UTC back when it goes out of scope, so the order of the tests does not matter. Errors
 * are compared by their full text, since users read it.
 */
#include "core/timefmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/time_zone.h"

namespace morvane {
namespace {

constexpr std::int64_t k20260101 = 1767225600;  // 2026-01-01 00:00:00 UTC
// 12 h 30 min is 45000 s, so this is 1767225600 + 45000.
constexpr std::int64_t k20260101_1230 = 1767270600;

const std::string kTooShort = "数字时间戳过短，请传日期或 10 位 Unix 秒";

// The text quoted in the message is what is left after trimming and after dropping the trailing Z
// letters: "明天Z" is reported as "明天".
std::string unparsable(const std::string& text) {
  return "无法解析时间 \"" + text + "\"（支持 2026-01-01、2026-01-01 12:30:00、10 位 Unix 秒）";
}

// Whole numbers are sorted by absolute value, not by how many digits are typed. From 100000000 to
// 99999999999 they are seconds, from 100000000000 to 99999999999999 milliseconds, and above that
// seconds again. So 1767270600999 is divided by 1000 to give 1767270600, while 100000000000000
// stays as it is. The end_of_day flag adds 86399 s to a date alone and changes neither numbers nor
// texts with a time.
TEST(ParseTime, AcceptedForms) {
  struct Case {
    std::string in;
    bool end_of_day;
    std::int64_t want;
  } cases[] = {
      {"2026-01-01", false, k20260101},
      {"2026-01-01", true, k20260101 + 86399},
      {"2026-01-01 12:30:00", false, k20260101_1230},
      {"2026-01-01T12:30:00", false, k20260101_1230},
      {"2026-01-01T12:30:00Z", false, k20260101_1230},
      {"2026-01-01T12:30:00ZZZ", true, k20260101_1230},
      {"2026-01-01 12:30", false, k20260101_1230},
      {"2026-01-01 12:30", true, k20260101_1230},  // end of day only for a date alone
      {"2026-01-01T12:30", false, k20260101_1230},
      {"2026-01-01T12:30:59", false, k20260101_1230 + 59},
      {"2026-01-01 23:59:59", false, k20260101 + 86399},
      {"  2026-01-01 12:30:00\t", false, k20260101_1230},
      {"\xE3\x80\x80" "2026-01-01\xE3\x80\x80", false, k20260101},  // U+3000 trimmed
      {"2026-01-01Z", true, k20260101 + 86399},
      {"2024-02-29", false, 1709164800},
      {"2000-02-29", false, 951782400},
      {"1970-01-01", false, 0},
      {"1969-12-31 23:59:59", false, -1},
      {"0001-01-01", false, -62135596800},
      {"9999-12-31 23:59:59", false, 253402300799},
      // Integer form: seconds, milliseconds, and long values taken as seconds.
      {"1767270600", false, k20260101_1230},
      {"1767270600000", false, k20260101_1230},
      {"1767270600999", true, k20260101_1230},
      {"+1767270600", false, k20260101_1230},
      {"1767270600Z", false, k20260101_1230},
      {"100000000", false, 100000000},
      {"99999999999", false, 99999999999},
      {"100000000000", false, 100000000},
      {"99999999999999", false, 99999999999},
      {"100000000000000", false, 100000000000000},
      {"-1767270600", false, -1767270600},
      {"-100000000", false, -100000000},
      {"-1767270600999", false, -1767270600},  // toward zero, not down
      {"-100000000000001", false, -100000000000001},
      {"9223372036854775807", false, INT64_MAX},
      {"-9223372036854775808", false, INT64_MIN},
      {"0001767270600", false, k20260101_1230},  // leading zeros count by value
  };
  for (const auto& c : cases) {
    auto r = parse_time(c.in, c.end_of_day);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

// There are three outcomes: nothing left after trimming, a number below 100000000 in absolute
// value, and everything else. Numbers are tried before dates, which is why "20260101" is too short
// rather than unparsable. A number one past the 64-bit range is unparsable, although the limits
// themselves are accepted. Trimming comes first and the Z letters go second: " Z " with a wide
// space becomes "Z" and then empty, but "2026-01-01 Z" keeps its inner space and fails.
TEST(ParseTime, Errors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "时间参数为空"},
      {"   ", "时间参数为空"},
      {"ZZZ", "时间参数为空"},
      {" Z \xE3\x80\x80", "时间参数为空"},
      {"20260101", kTooShort},  // a date without hyphens is a short number
      {"99999999", kTooShort},
      {"-99999999", kTooShort},
      {"0", kTooShort},
      {"+0", kTooShort},
      {"000000000100", kTooShort},
      {"2026-02-30", unparsable("2026-02-30")},
      {"2025-02-29", unparsable("2025-02-29")},
      {"2026-13-01", unparsable("2026-13-01")},
      {"2026-00-10", unparsable("2026-00-10")},
      {"2026-01-00", unparsable("2026-01-00")},
      {"2026-04-31", unparsable("2026-04-31")},
      {"2026-01-01z", unparsable("2026-01-01z")},
      {"2026-01-01 24:00:00", unparsable("2026-01-01 24:00:00")},
      {"2026-01-01 12:60", unparsable("2026-01-01 12:60")},
      {"2026-01-01 12:30:60", unparsable("2026-01-01 12:30:60")},
      {"2026-1-5", unparsable("2026-1-5")},
      {"2026-01-05 9:30", unparsable("2026-01-05 9:30")},
      {"26-01-01", unparsable("26-01-01")},
      {"12026-01-01", unparsable("12026-01-01")},
      {"2026/01/01", unparsable("2026/01/01")},
      {"2026-01-01  12:30", unparsable("2026-01-01  12:30")},
      {"2026-01-01T12:30:00+08:00", unparsable("2026-01-01T12:30:00+08:00")},
      {"2026-01-01 Z", unparsable("2026-01-01 ")},  // no second trim after the Z
      {"+", unparsable("+")},
      {"-", unparsable("-")},
      {"+-1767270600", unparsable("+-1767270600")},
      {"1767270600.5", unparsable("1767270600.5")},
      {"1767 270600", unparsable("1767 270600")},
      {"9223372036854775808", unparsable("9223372036854775808")},
      {"-9223372036854775809", unparsable("-9223372036854775809")},
      {"明天Z", unparsable("明天")},
      {"abcZZ", unparsable("abc")},
  };
  for (const auto& c : cases) {
    auto r = parse_time(c.in, false);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
}

TEST(ParseTime, RoundTripsFormattedTimes) {
  // The values include both sides of the epoch, the last second of the leap day 2000-02-29
  // (951868799), and the first second of year 1 and the last of year 9999.
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{-1}, k20260101_1230, std::int64_t{951868799},
                         std::int64_t{-62135596800}, std::int64_t{253402300799}}) {
    auto r = parse_time(format_datetime(t), false);
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_EQ(*r, t);
  }
}

// Times before 1970 must round down to the day, not toward zero: -1 is the last second of
// 1969-12-31, -86400 its first, and -86401 already belongs to the day before. The rows cover all
// seven weekday names and both ends of the range, from the start of year 0000 to the end of year
// 9999, each with the first second beyond it.
TEST(FormatTime, UtcFormatters) {
  struct Case {
    std::int64_t t;
    std::string datetime, date, clock, heading;
  } cases[] = {
      {k20260101, "2026-01-01 00:00:00", "2026-01-01", "00:00:00", "2026-01-01 星期四"},
      {k20260101_1230 + 5, "2026-01-01 12:30:05", "2026-01-01", "12:30:05", "2026-01-01 星期四"},
      {0, "1970-01-01 00:00:00", "1970-01-01", "00:00:00", "1970-01-01 星期四"},
      {-1, "1969-12-31 23:59:59", "1969-12-31", "23:59:59", "1969-12-31 星期三"},
      {-86400, "1969-12-31 00:00:00", "1969-12-31", "00:00:00", "1969-12-31 星期三"},
      {-86401, "1969-12-30 23:59:59", "1969-12-30", "23:59:59", "1969-12-30 星期二"},
      {1709164800 + 3661, "2024-02-29 01:01:01", "2024-02-29", "01:01:01", "2024-02-29 星期四"},
      {1767398400, "2026-01-03 00:00:00", "2026-01-03", "00:00:00", "2026-01-03 星期六"},
      {1767484800, "2026-01-04 00:00:00", "2026-01-04", "00:00:00", "2026-01-04 星期日"},
      {1767571200, "2026-01-05 00:00:00", "2026-01-05", "00:00:00", "2026-01-05 星期一"},
      {1767657600, "2026-01-06 00:00:00", "2026-01-06", "00:00:00", "2026-01-06 星期二"},
      {1767312000, "2026-01-02 00:00:00", "2026-01-02", "00:00:00", "2026-01-02 星期五"},
      {-62135596800, "0001-01-01 00:00:00", "0001-01-01", "00:00:00", "0001-01-01 星期一"},
      {253402300799, "9999-12-31 23:59:59", "9999-12-31", "23:59:59", "9999-12-31 星期五"},
      {-62167219200, "0000-01-01 00:00:00", "0000-01-01", "00:00:00", "0000-01-01 星期六"},
      // Outside the four-digit years: empty, never a failure.
      {253402300800, "", "", "", ""},
      {-62167219201, "", "", "", ""},
      {INT64_MAX, "", "", "", ""},
      {INT64_MIN, "", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_datetime(c.t), c.datetime) << c.t;
    EXPECT_EQ(format_date(c.t), c.date) << c.t;
    EXPECT_EQ(format_clock(c.t), c.clock) << c.t;
    EXPECT_EQ(format_day_heading(c.t), c.heading) << c.t;
    // The leading bracket shows that the append functions keep what the string already holds. For
    // an instant out of range they add nothing, and "[" alone remains.
    std::string appended = "[";
    append_datetime(appended, c.t);
    append_clock(appended, c.t);
    EXPECT_EQ(appended, "[" + c.datetime + c.clock) << c.t;
  }
}

// An empty string passes, so callers check the length first. Only ASCII digits count.
bool all_digits(const std::string& s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The clock set for one test, UTC again after it.
class Clock {
 public:
  // value() is taken without a check, so the zone text has to be one that parse_time_zone accepts.
  explicit Clock(const std::string& zone) { set_time_zone(parse_time_zone(zone).value()); }
  // Goes back to UTC, not to the zone set before, so a Clock inside the scope of another would
  // leave the outer one in UTC.
  ~Clock() { set_time_zone({}); }
};

// An offset needs a sign and two digits on each side of the colon, and 14:00 is the largest
// accepted here. The sign covers hours and minutes alike: "-05:30" is -(18000 + 1800) = -19800 s.
// "+00:00" gives the same value as UTC. UTC is taken in any case and with spaces around it, but
// "Local" with a capital is refused.
TEST(TimeZones, Settings) {
  struct Case {
    const char* text;
    std::optional<TimeZone> zone;
  } cases[] = {
      {"UTC", TimeZone{}},
      {" utc ", TimeZone{}},
      {"+00:00", TimeZone{}},
      {"local", TimeZone{.kind = TimeZone::Kind::Local, .offset = 0}},
      {"+08:00", TimeZone{.kind = TimeZone::Kind::Fixed, .offset = 8 * 3600}},
      {"-05:30", TimeZone{.kind = TimeZone::Kind::Fixed, .offset = -(5 * 3600 + 1800)}},
      {"+14:00", TimeZone{.kind = TimeZone::Kind::Fixed, .offset = 14 * 3600}},
      {"+14:01", std::nullopt},
      {"+8:00", std::nullopt},
      {"+08:60", std::nullopt},
      {"Asia/Shanghai", std::nullopt},
      {"Local", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto zone = parse_time_zone(c.text);
    EXPECT_EQ(zone.ok(), c.zone.has_value()) << c.text;
    // EXPECT does not stop the test, so both sides are checked again before they are dereferenced.
    if (zone.ok() && c.zone) {
      EXPECT_TRUE(*zone == *c.zone) << c.text;
    }
  }
  EXPECT_EQ(parse_time_zone("Asia/Shanghai").error().text(), "时区 \"Asia/Shanghai\" 无效（可选 UTC、local 或 +08:00 这样的偏移）");
}

// Under a clock of the user's, calendar texts are that clock's both ways:
// a text the server writes names the same second when it is read back.
TEST(TimeZones, CalendarTextsAreTheClocks) {
  {
    Clock clock("+08:00");
    EXPECT_EQ(time_zone_label(), "UTC+08:00");
    EXPECT_EQ(format_datetime(k20260101), "2026-01-01 08:00:00");
    // Nine hours before midnight UTC is 15:00 UTC, or 23:00 on 31 December at +08:00. One hour
    // later the clock's own midnight is reached, and the heading moves to the next day.
    EXPECT_EQ(format_day_heading(k20260101 - 3600 * 9), "2025-12-31 星期三");
    EXPECT_EQ(format_day_heading(k20260101 - 3600 * 8), "2026-01-01 星期四");
    EXPECT_EQ(*parse_time("2026-01-01 08:00:00", false), k20260101);
    // The day ends by the clock's reckoning: 23:59:59 at +08:00 is 15:59:59 UTC, or k20260101 +
    // 57599.
    EXPECT_EQ(*parse_time("2026-01-01", true), k20260101 + 86400 - 1 - 8 * 3600);
    EXPECT_EQ(*parse_time("1767225600", false), k20260101);  // Unix seconds name an instant in any clock
    // The ends of the range neither overflow nor fail.
    EXPECT_EQ(format_datetime(INT64_MAX), "");
    // The range limit applies to the shifted time, so the last second that can be written comes 8
    // hours earlier than in UTC.
    EXPECT_EQ(format_datetime(253402300799 - 8 * 3600), "9999-12-31 23:59:59");
  }
  {
    Clock clock("-05:30");
    EXPECT_EQ(format_datetime(k20260101), "2025-12-31 18:30:00");
    EXPECT_EQ(format_datetime(INT64_MIN), "");
  }
  // Both Clock scopes have ended, so this shows that UTC is back.
  EXPECT_EQ(format_datetime(k20260101), "2026-01-01 00:00:00");
  for (const char* zone : {"+08:00", "-05:30", "local"}) {
    Clock clock(zone);
    // 1711846800 is 2024-03-31 01:00 UTC, the moment summer time began in the European Union,
    // which matters for "local" on a machine set to such a zone.
    for (std::int64_t t : {std::int64_t{0}, k20260101_1230, std::int64_t{951868799}, std::int64_t{1711846800}}) {
      auto r = parse_time(format_datetime(t), false);
      ASSERT_TRUE(r.ok()) << zone << " " << t;
      EXPECT_EQ(*r, t) << zone << " " << t;
    }
  }
}

// "local" follows the machine's zone and its daylight-saving rules.
TEST(TimeZones, LocalFollowsTheMachinesRules) {
  if (!testsupport::zone_installed("Europe/Berlin")) GTEST_SKIP() << "no zone data";
  // The machine's zone is switched before the local clock is set up under it. Being declared
  // first, it is also undone last.
  testsupport::ScopedTimeZone berlin("Europe/Berlin");
  Clock clock("local");
  // The label carries the offset in force when the test runs, so both the winter and the summer
  // form are right.
  EXPECT_TRUE(time_zone_label() == "本机时区（启动时 UTC+01:00）" || time_zone_label() == "本机时区（启动时 UTC+02:00）")
      << time_zone_label();
  EXPECT_EQ(format_datetime(k20260101), "2026-01-01 01:00:00");              // winter: +01:00
  EXPECT_EQ(format_datetime(1782864000), "2026-07-01 02:00:00");             // summer: +02:00
  // The offset is that of the date in the text, not of today: 02:00 in July is 00:00 UTC, and
  // 01:00 in January is 00:00 UTC as well.
  EXPECT_EQ(*parse_time("2026-07-01 02:00:00", false), 1782864000);
  EXPECT_EQ(*parse_time("2026-01-01 01:00:00", false), k20260101);
  // 2026-10-25 02:30 comes twice (00:30 and 01:30 UTC): it reads as the first.
  constexpr std::int64_t k20261025_0030 = 1792888200;
  EXPECT_EQ(format_datetime(k20261025_0030), "2026-10-25 02:30:00");
  // Both instants give the same text, so a round trip cannot bring the second one back; it would
  // come out an hour early.
  EXPECT_EQ(format_datetime(k20261025_0030 + 3600), "2026-10-25 02:30:00");
  EXPECT_EQ(*parse_time("2026-10-25 02:30:00", false), k20261025_0030);
  // 2026-03-29 02:30 never comes (01:00 UTC jumps from 02:00 to 03:00): it
  // reads with the winter offset, as 01:30 UTC.
  EXPECT_EQ(*parse_time("2026-03-29 02:30:00", false), 1774747800);
}

// The current time cannot be known in advance, so only the shape is checked: eight digits, an
// underscore and six digits for the stamp, and 19 characters that parse_time accepts for the full
// text.
TEST(FormatTime, NowShapes) {
  const std::string stamp = now_stamp();
  // Must stop the test on a wrong length, because the index and the substr calls below rely on it.
  ASSERT_EQ(stamp.size(), 15u) << stamp;
  EXPECT_EQ(stamp[8], '_');
  EXPECT_TRUE(all_digits(stamp.substr(0, 8)) && all_digits(stamp.substr(9))) << stamp;

  const std::string now = now_datetime();
  ASSERT_EQ(now.size(), 19u) << now;
  auto r = parse_time(now, false);
  EXPECT_TRUE(r.ok()) << now;
}

}  // namespace
}  // namespace morvane
