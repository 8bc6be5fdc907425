// The silence watchdog's planning over whole seconds of silence, and the read
// counters that must wrap rather than overflow.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "serial_core/scale_manager/read_loop.hpp"

namespace {

using serial_core::Config;
using serial_core::ReadTask;
using serial_core::WatchdogAction;
using serial_core::WatchdogMarks;
using test_support::LogCapture;
using Level = LogCapture::Level;
using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

const Instant kStart = Instant(std::chrono::hours(1000));

ReadTask task(const std::string& port, bool fixed) {
  ReadTask t;
  t.port = port;
  t.is_fixed = fixed;
  return t;
}

// One silent port planned again and again: each step is the silence (whole
// seconds since its last data, plus milliseconds that must be cut off) and the
// action and warnings expected in that round.
struct Step {
  std::chrono::milliseconds silence;
  WatchdogAction action;
  int still_silent_warnings = 0;
};

TEST(PlanWatchdogActions, OneSilenceStepByStep) {
  using A = WatchdogAction;
  const struct Row {
    const char* name;
    bool fixed;
    bool nudge;
    std::vector<Step> steps;
  } rows[] = {
      {"unpinned",
       false,
       true,
       {{0ms, A::NoAction},
        {10'999ms, A::NoAction},  // 10 whole seconds
        {11'000ms, A::Nudge},
        {12'000ms, A::NoAction},
        {30'999ms, A::NoAction},  // no second nudge
        {31'000ms, A::Reopen},
        {32'000ms, A::Reopen}}},  // every round while the silence lasts
      {"unpinned, nudging off",
       false,
       false,
       {{11'000ms, A::NoAction}, {30'000ms, A::NoAction}, {31'000ms, A::Reopen}}},
      {"pinned",
       true,
       true,
       {{11'000ms, A::Nudge},
        {31'000ms, A::PurgeFixed},
        {32'000ms, A::NoAction},      // no warning at the purge
        {330'999ms, A::NoAction},     // 299 s after the purge
        {331'000ms, A::NoAction, 1},  // 300 s after it
        {331'500ms, A::NoAction},
        {630'999ms, A::NoAction},
        {631'000ms, A::NoAction, 1}}},
      {"pinned, nudging off", true, false, {{11'000ms, A::NoAction}, {31'000ms, A::PurgeFixed}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Config config;
    config.watchdog_nudge = row.nudge;
    WatchdogMarks marks;
    const std::vector<ReadTask> tasks = {task("COM3", row.fixed)};
    for (const auto& step : row.steps) {
      SCOPED_TRACE(step.silence.count());
      LogCapture log;
      const auto actions = plan_watchdog_actions(tasks, {kStart}, config, marks, kStart + step.silence);
      ASSERT_EQ(actions.size(), 1u);
      EXPECT_EQ(actions[0], step.action);
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(step.silence).count();
      const std::string warning = "Fixed scale COM3: still silent (" + std::to_string(seconds) +
                                  "s) \xE2\x80\x94 port kept open (reopen suppressed by design)";
      EXPECT_EQ(log.messages(Level::Warn),
                std::vector<std::string>(static_cast<std::size_t>(step.still_silent_warnings), warning));
    }
  }
}

TEST(PlanWatchdogActions, EachTaskIsPlannedOnItsOwnSilenceAndMarksAreCleared) {
  Config config;
  WatchdogMarks marks;
  const std::vector<ReadTask> tasks = {task("COM3", false), task("COM4", true), task("COM5", false)};
  const auto now = kStart + 100s;
  EXPECT_EQ(plan_watchdog_actions(tasks, {now - 5s, now - 31s, now - 11s}, config, marks, now),
            (std::vector<WatchdogAction>{WatchdogAction::NoAction, WatchdogAction::PurgeFixed,
                                         WatchdogAction::Nudge}));
  EXPECT_EQ(marks.nudged, (std::set<std::string>{"COM5"}));
  EXPECT_EQ(marks.purged, (std::set<std::string>{"COM4"}));
  EXPECT_EQ(marks.last_warn.count("COM4"), 1u);
  // A line ends the silence: the next silence is nudged again.
  marks.clear("COM5");
  marks.clear("COM4");
  EXPECT_EQ(plan_watchdog_actions(tasks, {now - 5s, now - 31s, now - 11s}, config, marks, now),
            (std::vector<WatchdogAction>{WatchdogAction::NoAction, WatchdogAction::PurgeFixed,
                                         WatchdogAction::Nudge}));
}

TEST(ReadCounters, CountUpWrapsAtTheLimitInsteadOfOverflowing) {
  const struct {
    std::int32_t before;
    std::int32_t after;
  } rows[] = {{0, 1}, {-1, 0}, {41, 42}, {INT32_MAX, INT32_MIN}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.before);
    std::int32_t counter = row.before;
    serial_core::count_up(counter);
    EXPECT_EQ(counter, row.after);
  }
}

}  // namespace
