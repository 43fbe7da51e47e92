/*
 * Writes a time range and the clock's name into a JSON object the caller has open; write_range
 * needs its key written first.
 */
#include <optional>

#include "core/timefmt.h"
#include "mcp/tools/tools.h"

namespace morvane {
namespace {

// Writes a value even without a bound, so the key before it is never left alone.
void bound(JsonWriter& out, std::optional<std::int64_t> t) {
  if (t) {
    out.value(format_datetime(*t));
  } else {
    out.value(nullptr);
  }
}

}  // namespace

void write_range(JsonWriter& out, std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
  out.begin_object();
  out.key("end");
  bound(out, end);
  out.key("start");
  bound(out, start);
  out.end_object();
}

void write_time_zone(JsonWriter& out) {
  if (time_zone().kind != TimeZone::Kind::Utc) out.member("time_zone", time_zone_label());
}

}  // namespace morvane
