#include "core/sql_dates.h"

#include <algorithm>
#include <cstdio>

#include "core/platform.h"

namespace morvane {
namespace {

// The engine counts time in milliseconds of the Julian day.
constexpr std::int64_t kEpochJdMs = 210866760000000;  // 1970-01-01 00:00:00
constexpr std::int64_t kMaxJdMs = 464269060799999;    // 9999-12-31 23:59:59.999
constexpr std::int64_t kFirstSecond = -210866760000;  // -4713-11-24 12:00:00
constexpr std::int64_t kLastSecond = 253402300799;    // 9999-12-31 23:59:59
// The last second the engine hands to the C library unchanged (2038-01-18).
constexpr std::int64_t kLastConverted = 2147385600;

constexpr std::int64_t kBucketSeconds = 900;
constexpr std::size_t kSlots = std::size_t{1} << 17;  // about 3.7 years of buckets

// The engine's date from a Julian day in milliseconds: its own arithmetic,
// which before the Gregorian reform differs from the proleptic calendar on a
// few days (0300-02-29 follows 0300-02-28, for example).
EngineDate date_of_jd(std::int64_t jd) {
  const int z = static_cast<int>((jd + 43200000) / 86400000);
  int a = static_cast<int>((z - 1867216.25) / 36524.25);
  a = z + 1 + a - (a / 4);
  const int b = a + 1524;
  const int c = static_cast<int>((b - 122.1) / 365.25);
  const int d = (36525 * (c & 32767)) / 100;
  const int e = static_cast<int>((b - d) / 30.6001);
  const int x1 = static_cast<int>(30.6001 * e);
  EngineDate out;
  out.day = b - d - x1;
  out.month = e < 14 ? e - 1 : e - 13;
  out.year = out.month > 2 ? c - 4716 : c - 4715;
  return out;
}

// The engine's Julian day in milliseconds of calendar fields.
std::int64_t jd_of(int y, int m, int d, int hour, int minute, int second) {
  if (m <= 2) {
    --y;
    m += 12;
  }
  const int a = y / 100;
  const int b = 2 - a + (a / 4);
  const int x1 = 36525 * (y + 4716) / 100;
  const int x2 = 306001 * (m + 1) / 10000;
  const auto jd = static_cast<std::int64_t>((x1 + x2 + d + b - 1524.5) * 86400000);
  return jd + hour * 3600000 + minute * 60000 + std::int64_t{second} * 1000;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

}  // namespace

bool engine_dates_cover(std::int64_t t) { return t >= kFirstSecond && t <= kLastSecond; }

std::optional<EngineDate> engine_date(std::int64_t t) {
  if (!engine_dates_cover(t)) return std::nullopt;
  return date_of_jd(t * 1000 + kEpochJdMs);
}

EngineDate engine_date_of_day(std::int64_t day) { return date_of_jd(day * 86400000 + kEpochJdMs); }

std::string date_text(const EngineDate& d) {
  const int y = d.year < 0 ? -d.year : d.year;
  char buf[11] = {'-',
                  static_cast<char>('0' + y / 1000 % 10),
                  static_cast<char>('0' + y / 100 % 10),
                  static_cast<char>('0' + y / 10 % 10),
                  static_cast<char>('0' + y % 10),
                  '-',
                  static_cast<char>('0' + d.month / 10 % 10),
                  static_cast<char>('0' + d.month % 10),
                  '-',
                  static_cast<char>('0' + d.day / 10 % 10),
                  static_cast<char>('0' + d.day % 10)};
  return d.year < 0 ? std::string(buf, 11) : std::string(buf + 1, 10);
}

std::string month_text(const EngineDate& d) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d", d.year, d.month);
  return std::string(buf, static_cast<std::size_t>(std::max(n, 0)));
}

LocalHours::LocalHours() : slots_(kSlots, Slot{-1, 0}), last_bucket_(-1) {}

std::optional<int> LocalHours::hour(std::int64_t t) {
  if (!engine_dates_cover(t)) return std::nullopt;
  if (t < 0 || t > kLastConverted) return shifted_year_hour(t);
  const std::int64_t bucket = t / kBucketSeconds;
  if (bucket != last_bucket_) {
    Slot& slot = slots_[static_cast<std::size_t>(bucket) & (kSlots - 1)];
    if (slot.bucket != bucket) {
      const std::int64_t start = bucket * kBucketSeconds;
      const auto first = offset_at(start);
      const auto last = offset_at(start + kBucketSeconds - 1);
      if (!first || !last || *first != *last || *first <= -86400 || *first >= 86400) return converted_hour(t);
      slot = {static_cast<std::int32_t>(bucket), static_cast<std::int32_t>(*first)};
    }
    last_bucket_ = bucket;
    last_offset_ = slot.offset;
    // With an offset in whole quarter hours (every zone since 1972) the
    // bucket lies within one local hour.
    const std::int64_t local_start = floor_mod(bucket * kBucketSeconds + slot.offset, 86400);
    last_hour_ = local_start % kBucketSeconds == 0 ? static_cast<int>(local_start / 3600) : -1;
  }
  if (last_hour_ >= 0) return last_hour_;
  return static_cast<int>(floor_mod(t + last_offset_, 86400) / 3600);
}

std::optional<int> LocalHours::converted_hour(std::int64_t t) {
  const auto tm = platform::local_time(t);
  if (!tm) {
    failed_ = true;
    return std::nullopt;
  }
  return tm->tm_hour;
}

// Seconds from UTC to the local clock at `t`. A leap second (second 60)
// counts as second 59, so that it shows as a change of offset after it.
std::optional<std::int64_t> LocalHours::offset_at(std::int64_t t) {
  const auto tm = platform::local_time(t);
  if (!tm) return std::nullopt;
  const std::int64_t local = jd_of(tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min,
                                   std::min(tm->tm_sec, 59));
  return (local - (t * 1000 + kEpochJdMs)) / 1000;
}

// Times the engine does not trust the C library with: the same UTC month,
// day and time of day in a year from 1997 to 2003 with the same remainder
// by four, converted there; the local date is then taken back to the
// original year and must be one the engine can represent.
std::optional<int> LocalHours::shifted_year_hour(std::int64_t t) {
  const std::int64_t jd = t * 1000 + kEpochJdMs;
  const EngineDate d = date_of_jd(jd);
  const int seconds = static_cast<int>((jd + 43200000) % 86400000 / 1000);
  const int shift = (2000 + d.year % 4) - d.year;
  const std::int64_t moved =
      jd_of(d.year + shift, d.month, d.day, seconds / 3600, seconds / 60 % 60, seconds % 60) / 1000 -
      kEpochJdMs / 1000;
  const auto tm = platform::local_time(moved);
  if (!tm) {
    failed_ = true;
    return std::nullopt;
  }
  const int year = tm->tm_year + 1900 - shift;
  if (year < -4713 || year > 9999) return std::nullopt;
  const std::int64_t local = jd_of(year, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
  if (local < 0 || local > kMaxJdMs) return std::nullopt;
  return tm->tm_hour;
}

}  // namespace morvane
