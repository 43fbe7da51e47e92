#include "core/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <vector>

namespace morvane {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressReporter::Clock;

// One call of report() at a time on a clock the test moves.
struct Step {
  std::chrono::milliseconds at;
  double progress;
  std::optional<double> total;
  bool sent;
};

TEST(ProgressReporter, SendsTheFirstAtOnceThenHigherFiguresAnIntervalApart) {
  const std::vector<Step> steps = {
      {0ms, 0, 10, true},      // the first goes out at once
      {10ms, 1, 10, false},    // too soon
      {249ms, 2, 10, false},   // still too soon
      {250ms, 3, 10, true},    // an interval after the last one sent
      {600ms, 3, 10, false},   // not higher than the last one sent
      {700ms, 2.5, 10, false}, // lower
      {800ms, 3.25, 10, true}, // fractions count
      {900ms, 9, 10, false},   // too soon after 800 ms
      {1200ms, 10, std::nullopt, true},
  };
  Clock::time_point now{};
  std::vector<ProgressReport> sent;
  ProgressReporter reporter([&](const ProgressReport& r) { sent.push_back(r); }, 250ms, [&] { return now; });
  std::vector<ProgressReport> expected;
  for (const Step& s : steps) {
    now = Clock::time_point{} + s.at;
    reporter.report(s.progress, s.total);
    if (s.sent) expected.push_back({s.progress, s.total});
    EXPECT_EQ(sent, expected) << "at " << s.at.count() << " ms";
  }
}

TEST(ProgressReporter, SkipsFiguresThatAreNotNumbers) {
  Clock::time_point now{};
  std::vector<ProgressReport> sent;
  ProgressReporter reporter([&](const ProgressReport& r) { sent.push_back(r); }, 250ms, [&] { return now; });
  reporter.report(std::numeric_limits<double>::quiet_NaN());
  reporter.report(std::numeric_limits<double>::infinity());
  reporter.report(1, std::numeric_limits<double>::infinity());
  EXPECT_EQ(sent, (std::vector<ProgressReport>{{1, std::nullopt}}));
}

TEST(ProgressReporter, WithoutASinkReportsNothingAndNeverReadsTheClock) {
  ProgressReporter reporter;
  EXPECT_FALSE(reporter.active());
  reporter.report(1, 2);  // must not fail
  int reads = 0;
  ProgressReporter watched([](const ProgressReport&) {}, 250ms, [&] {
    ++reads;
    return Clock::time_point{};
  });
  watched.report(1);
  watched.report(1);  // not higher: the clock is not read
  watched.report(0.5);
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace morvane
