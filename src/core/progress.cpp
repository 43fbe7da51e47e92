/*
 * Passes a progress figure to the sink only if it gets through a check on its value and then one
 * on the time.
 */
#include "core/progress.h"

#include <cmath>
#include <utility>

namespace morvane {

ProgressReporter::ProgressReporter(Sink sink, Clock::duration interval, Now now)
    : sink_(std::move(sink)), interval_(interval), now_(std::move(now)) {}

void ProgressReporter::report(double progress, std::optional<double> total) {
  if (!sink_ || !std::isfinite(progress) || (last_ && progress <= *last_)) return;
  if (total && !std::isfinite(*total)) total.reset();
  const Clock::time_point at = now_ ? now_() : Clock::now();
  // A figure dropped here leaves last_ unchanged, so the same figure can still pass later.
  if (last_ && at - last_at_ < interval_) return;
  last_ = progress;
  last_at_ = at;
  sink_(ProgressReport{progress, total});
}

}  // namespace morvane
