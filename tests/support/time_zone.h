// The process's local time zone for tests that compare local-time figures
// across zones: TZ set for the life of an object, then restored.
#pragma once

#include <optional>
#include <string>

namespace morvane::testsupport {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// True when TZ=<zone> names that zone here (its data is installed).
bool zone_installed(const std::string& zone);

}  // namespace morvane::testsupport
