/*
 * Holds the date and hour code to SQLite's own answers: for the same Unix second both must give
 * the same day, month and local hour, or both none. One side is an in-memory database asked
 * through a single prepared statement, the other is engine_date with its text functions and
 * LocalHours. The local hour depends on the time zone of the process, so a test sets the zone
 * first and then creates the objects that read it. Two further tests need no engine and pin chosen
 * edge values to written answers.
 */
#include "core/sql_dates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/sqlite_connection.h"
#include "core/sqlite_columns.h"
#include "core/platform.h"
#include "support/time_zone.h"

namespace morvane {
namespace {

using testsupport::ScopedTimeZone;
using testsupport::zone_installed;

// Julian day 0, the earliest time SQLite's date functions accept: 2440587.5 days before 1970,
// times 86400.
constexpr std::int64_t kFirst = -210866760000;  // -4713-11-24 12:00:00 UTC
constexpr std::int64_t kLast = 253402300799;    // 9999-12-31 23:59:59 UTC
constexpr std::int64_t kGregorian = -12219292800;  // 1582-10-15

// Zones with DST, half- and quarter-hour offsets, a 30-minute DST, an offset
// of -0:44:30 (until 1972) and leap seconds.
const std::vector<std::string> kZones = {"UTC",           "Asia/Shanghai",       "America/New_York",
                                         "Asia/Kolkata",  "Asia/Kathmandu",      "Australia/Lord_Howe",
                                         "Africa/Monrovia", "America/St_Johns", "right/UTC"};

// The engine's own answers for one time.
struct EngineAnswer {
  // An optional stays empty when the engine's column is not of the expected class, as with the
  // NULL it gives for a time out of range.
  std::optional<std::string> date;
  std::optional<std::string> month;
  // Local hour in the zone of the process; the date and month above are UTC.
  std::optional<std::int64_t> hour;
};

// Asks SQLite for all three answers in one row. The statement is prepared once and bound anew for
// each time, which matters with thousands of times per zone.
class Engine {
 public:
  Engine() {
    auto conn = open(":memory:", OpenMode::ReadWriteCreate);
    EXPECT_TRUE(conn.ok());
    conn_ = std::move(conn).value();
    // ?1 feeds all three columns, but only the hour has 'localtime'. The CAST turns '08' into 8,
    // to compare with an int, and leaves NULL as NULL.
    auto st = prepare(conn_,
                      "SELECT date(?1, 'unixepoch'), strftime('%Y-%m', ?1, 'unixepoch'), "
                      "CAST(strftime('%H', ?1, 'unixepoch', 'localtime') AS INTEGER)");
    EXPECT_TRUE(st.ok());
    st_ = std::move(st).value();
  }

  EngineAnswer at(std::int64_t t) {
    // The previous call left the statement on its row, and SQLite refuses to bind to a statement
    // that has been stepped but not reset.
    st_.reset();
    EXPECT_TRUE(st_.bind_int64(1, t).ok());
    EXPECT_EQ(st_.step(), Step::Row);
    EngineAnswer a;
    // Copied into a string, because column text lasts only until the statement moves on or is
    // reset.
    if (const auto v = column::stored(st_, 0); v.cls == StoredClass::Text) a.date = std::string(v.bytes);
    if (const auto v = column::stored(st_, 1); v.cls == StoredClass::Text) a.month = std::string(v.bytes);
    if (column::stored(st_, 2).cls == StoredClass::Integer) a.hour = column::int64(st_, 2);
    return a;
  }

 private:
  // Declared before the statement: members are destroyed in reverse order, so the statement goes
  // before its connection.
  Connection conn_;
  Statement st_;
};

// Engines before 3.46 reckon a few days before the Gregorian reform their
// own way; this code follows them. A newer engine is compared from 1582 on.
bool engine_has_old_calendar(Engine& engine) { return engine.at(-52695014400).date == "0300-02-29"; }

// Both sides become optionals before they are compared, so "no date" matches only "no date". The
// zone and the time in the message are enough to repeat a failure.
void expect_same(LocalHours& hours, Engine& engine, std::int64_t t, const std::string& zone) {
  const EngineAnswer want = engine.at(t);
  const auto date = engine_date(t);
  EXPECT_EQ(date ? std::optional<std::string>(date_text(*date)) : std::nullopt, want.date) << zone << " t=" << t;
  EXPECT_EQ(date ? std::optional<std::string>(month_text(*date)) : std::nullopt, want.month) << zone << " t=" << t;
  const auto hour = hours.hour(t);
  EXPECT_EQ(hour ? std::optional<std::int64_t>(*hour) : std::nullopt, want.hour) << zone << " t=" << t;
}

// Times where the zone's offset changes between 1970 and 2038, found hour by hour.
std::vector<std::int64_t> offset_changes() {
  std::vector<std::int64_t> out;
  auto offset = [](std::int64_t t) {
    // Local second of the day minus UTC second of the day, brought into 0..86399. At t = 0
    // Shanghai gives 28800, and New York gives 68400, which is -5 hours modulo a day. Only a
    // difference between two results matters here, so the wrapped value serves; -1 stands for a
    // time without a local reading.
    const auto tm = platform::local_time(t);
    return tm ? (tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec - t % 86400 + 86400 * 2) % 86400 : -1;
  };
  std::int64_t before = offset(0);
  for (std::int64_t t = 3600; t <= 2147385600; t += 3600) {
    const std::int64_t now = offset(t);
    // Records the first full hour that shows the new offset.
    if (now != before) out.push_back(t);
    before = now;
  }
  return out;
}

TEST(SqlDates, SameAsTheEngineInEveryZone) {
  // A fixed seed, so a failing time comes up again when the same build runs again.
  std::mt19937_64 rng(14);
  for (const std::string& zone : kZones) {
    if (!zone_installed(zone)) {
#ifdef _WIN32
      continue;  // the C library here knows no zone names
#else
      // Outside Windows a missing zone fails the test instead of quietly reducing what it covers.
      ADD_FAILURE() << "time zone data for " << zone << " is not installed (package tzdata)";
      continue;
#endif
    }
    // Set before the engine and the LocalHours below are used, as both take the local hour from
    // the process's zone.
    ScopedTimeZone tz(zone);
    Engine engine;
    // Starts 100000 seconds before the first valid time, so that the "no date" answers are
    // compared as well.
    const std::int64_t earliest = engine_has_old_calendar(engine) ? kFirst - 100000 : kGregorian;
    LocalHours hours;

    // Edges: around 1970, 1971 and 2038-01-01, around 2038-01-18, both ends of the calendar, and
    // the ends of the integer type. kLast - 19800 is the last second with a local date in
    // Asia/Kolkata (+05:30).
    std::vector<std::int64_t> times = {0,           1,           -1,          31535999,   31536000,
                                       2145916799,  2145916800,  2147385599,  2147385600, 2147385601,
                                       kLast - 50400, kLast - 19800, kLast,     kLast + 1,  INT64_MAX,
                                       INT64_MIN,   kFirst,      kFirst - 1,  kFirst + 43200};
    // Every second around each change of offset, forward and then backward
    // (the cache must not depend on the order of the rows).
    for (std::int64_t change : offset_changes()) {
      for (std::int64_t t = change - 1200; t <= change + 1200; ++t) times.push_back(t);
      for (std::int64_t t = change + 1200; t >= change - 1200; t -= 7) times.push_back(t);
    }
    // Random times over the whole calendar and a little past its end, with as many between 1970
    // and 2039, where the offset rules are densest.
    std::uniform_int_distribution<std::int64_t> any(earliest, kLast + 100000);
    std::uniform_int_distribution<std::int64_t> modern(0, 2200000000);
    for (int i = 0; i < 10000; ++i) {
      times.push_back(any(rng));
      times.push_back(modern(rng));
    }
    for (std::int64_t t : times) {
      // Leaves out the stretch a newer engine reckons differently. With an older engine both
      // bounds are equal and nothing is skipped; INT64_MIN lies below the stretch and is compared
      // with either.
      if (t >= kFirst - 100000 && t < earliest) continue;
      expect_same(hours, engine, t, zone);
      // Stops after a failure, since one wrong rule could otherwise report thousands of times.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The same rules with written answers, so they hold whichever engine is linked. The two times in
// the year 300 are one day apart, yet the date goes from 02-29 to 03-02.
TEST(SqlDates, EngineCalendarAndRanges) {
  struct Case {
    std::int64_t t;
    std::optional<std::string> date;
    std::optional<std::string> month;
  } cases[] = {
      {0, "1970-01-01", "1970-01"},
      {-1, "1969-12-31", "1969-12"},
      {-52695014400, "0300-02-29", "0300-02"},  // the engine's day after 0300-02-28
      {-52694928000, "0300-03-02", "0300-03"},
      {kFirst, "-4713-11-24", "-4713-11"},
      {kFirst - 1, std::nullopt, std::nullopt},
      {kLast, "9999-12-31", "9999-12"},
      {kLast + 1, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto d = engine_date(c.t);
    EXPECT_EQ(d ? std::optional<std::string>(date_text(*d)) : std::nullopt, c.date) << c.t;
    EXPECT_EQ(d ? std::optional<std::string>(month_text(*d)) : std::nullopt, c.month) << c.t;
  }
}

// SQLite's 'localtime' gives the C library only times from 1970 to early 2038 and takes the offset
// of a similar year for the rest; these answers follow that. Shanghai at kLast - 28800 reads
// 23:59:59 on the last day, hour 23, and one second later has no local date. 45000000 is 20:00
// UTC, so Monrovia reads 19:15:30.
TEST(SqlDates, LocalHoursOutsideTheLibraryRange) {
  struct Case {
    const char* zone;
    std::int64_t t;
    std::optional<int> hour;
  } cases[] = {
      // 1891-06-01 12:00 UTC takes the offset of 1999-06-01 (daylight time).
      {"America/New_York", -2479032000, 8},
      {"America/New_York", 2161771200, 8},  // 2038-07-03 12:00 UTC
      {"America/New_York", kFirst, std::nullopt},  // the local date falls before the first day
      {"Asia/Shanghai", kLast - 28800, 23},
      {"Asia/Shanghai", kLast - 28799, std::nullopt},  // the local date passes 9999-12-31
      {"Africa/Monrovia", 45000000, 19},  // -0:44:30 in 1971
      {"right/UTC", 1483228826, 23},      // 2016-12-31 23:59:60
      {"right/UTC", 1483228827, 0},
  };
  for (const Case& c : cases) {
    // Skipped without a failure here; the zone comparison above reports missing data.
    if (!zone_installed(c.zone)) continue;
    ScopedTimeZone tz(c.zone);
    LocalHours hours;
    EXPECT_EQ(hours.hour(c.t), c.hour) << c.zone << " " << c.t;
  }
}

}  // namespace
}  // namespace morvane
