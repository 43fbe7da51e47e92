// The database engine's date functions for integer Unix seconds, computed
// without running a statement: the texts of date(t, 'unixepoch') and
// strftime('%Y-%m', t, 'unixepoch'), and the hour that
// CAST(strftime('%H', t, 'unixepoch', 'localtime') AS INTEGER) gives. They
// follow the engine's own calendar arithmetic (including its results before
// the Gregorian reform) and its rule for times outside the years the C
// library's local-time conversion is trusted with, so figures counted here
// equal those of the engine's grouped statements. Local time comes from the
// platform module only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

// A calendar date as the engine reckons it; the year runs from -4713 to 9999.
struct EngineDate {
  int year = 0;
  int month = 0;
  int day = 0;
};

// The UTC date of `t`, or nothing where the engine's date functions give NULL
// (before -4713-11-24 12:00:00 or after 9999-12-31 23:59:59 UTC).
std::optional<EngineDate> engine_date(std::int64_t t);

// The date of UTC day `day` (days since 1970-01-01, rounded down), for a day
// that holds a time engine_date covers.
EngineDate engine_date_of_day(std::int64_t day);

// True when engine_date gives a date for `t`.
bool engine_dates_cover(std::int64_t t);

// The text of date(): "YYYY-MM-DD", a negative year as "-" and four digits.
std::string date_text(const EngineDate& d);

// The text of strftime('%Y-%m'): the year with at least four digits.
std::string month_text(const EngineDate& d);

// Local hours of many times, through a cache that gives exactly what
// converting each time would give: the zone's offset is kept per 15-minute
// UTC bucket only when it is the same at both ends of the bucket (a zone never
// changes its offset twice within 15 minutes); elsewhere each time is
// converted on its own. One object serves one pass over the rows.
class LocalHours {
 public:
  LocalHours();

  // The local hour 0 to 23 of `t`, or nothing where the engine gives NULL:
  // outside the range of engine_date, or when the local date passes 9999.
  // Times from 1970-01-01 to 2038-01-18 00:00:00 UTC are converted as they
  // are; others take the local time of the same UTC month, day and time of day
  // in the year 2000 + year % 4, as the engine does.
  std::optional<int> hour(std::int64_t t);

  // True once the platform's conversion has failed for some time; the engine
  // then fails the whole statement.
  bool failed() const { return failed_; }

 private:
  // Buckets of times up to 2038 and offsets of less than a day fit 32 bits,
  // which keeps the table small enough to stay in the processor's cache.
  struct Slot {
    std::int32_t bucket;
    std::int32_t offset;
  };

  std::optional<int> converted_hour(std::int64_t t);
  std::optional<std::int64_t> offset_at(std::int64_t t);
  std::optional<int> shifted_year_hour(std::int64_t t);

  std::vector<Slot> slots_;
  std::int64_t last_bucket_;
  std::int64_t last_offset_ = 0;
  int last_hour_ = -1;  // the hour of the whole last bucket, when it has one
  bool failed_ = false;
};

}  // namespace morvane
