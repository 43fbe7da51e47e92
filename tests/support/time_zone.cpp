/*
 * Switches the TZ variable and makes the C library take it over, remembering the earlier value, or
 * that there was none, for the destructor.
 */
#include "support/time_zone.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace morvane::testsupport {
namespace {

void set_zone(const std::optional<std::string>& zone) {
#ifdef _WIN32
  _putenv_s("TZ", zone ? zone->c_str() : "");
  // The C library keeps its own copy of the zone data, which changing TZ alone may not refresh.
  _tzset();
#else
  if (zone) setenv("TZ", zone->c_str(), 1);
  else unsetenv("TZ");
  tzset();
#endif
}

}  // namespace

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
  // Copied into a string before set_zone, since changing the variable can invalidate the pointer
  // from getenv.
  if (const char* old = std::getenv("TZ")) previous_ = old;
  set_zone(zone);
}

ScopedTimeZone::~ScopedTimeZone() { set_zone(previous_); }

bool zone_installed(const std::string& zone) {
#ifdef _WIN32
  return zone == "UTC";
#else
  std::error_code ec;
  return zone == "UTC" || std::filesystem::exists("/usr/share/zoneinfo/" + zone, ec);
#endif
}

}  // namespace morvane::testsupport
