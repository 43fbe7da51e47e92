// How far a long operation has got, for a client that asked to hear about it.
// A ProgressReporter passes figures on to a sink only when they are higher
// than the last one it passed on and, after the first, only once an interval
// of a steady clock has gone by, so that reporting often costs next to
// nothing. It knows nothing of how a report travels: the sink sends it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace morvane {

struct ProgressReport {
  double progress = 0;
  std::optional<double> total;  // absent when the end is not known
  bool operator==(const ProgressReport&) const = default;
};

class ProgressReporter {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const ProgressReport&)>;
  using Now = std::function<Clock::time_point()>;

  // The least time between two reports.
  static constexpr std::chrono::milliseconds kInterval{250};

  // Reports nothing.
  ProgressReporter() = default;
  // Passes reports to `sink`, at least `interval` apart as `now` tells the
  // time (the steady clock when `now` is empty).
  explicit ProgressReporter(Sink sink, Clock::duration interval = kInterval, Now now = {});

  // Whether reports go anywhere; work that only feeds reports can be skipped when not.
  bool active() const { return static_cast<bool>(sink_); }

  // Passes on `progress` (out of `total` when known) when it is higher than
  // the last figure passed on, and either nothing was passed on yet or the
  // interval has gone by since; drops it otherwise. Reads the clock only for
  // a figure that is higher.
  void report(double progress, std::optional<double> total = std::nullopt);

 private:
  Sink sink_;
  Clock::duration interval_{kInterval};
  Now now_;
  std::optional<double> last_;
  Clock::time_point last_at_{};
};

}  // namespace morvane
