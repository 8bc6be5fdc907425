// Counting and rate-limited logging of hard read errors.
#include "serial_core/scale_manager/hard_error_tracker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/log_capture.hpp"

namespace {

using std::chrono::milliseconds;
using Instant = std::chrono::steady_clock::time_point;

struct Step {
  int at_ms;                        // when the error happens, from the first one
  std::string description;          // empty: a read that returned data
  std::vector<std::string> logged;  // lines this step writes
  std::uint32_t count_after;
};

TEST(HardErrorTracker, LogsNewTextsAtOnceAndRepeatsAtMostEveryTenSeconds) {
  const std::string eio = "Input/output error";
  const std::string first = "ReadFile failed on COM3: Input/output error";
  const std::vector<Step> steps = {
      {0, eio, {first}, 1},
      {250, eio, {}, 2},
      {9999, eio, {}, 3},  // 9.999 s: fewer than 10 whole seconds
      {10000, eio, {"ReadFile failed on COM3: Input/output error (repeated 3x in last 10s)"}, 4},
      {15000, eio, {}, 5},
      {20000, eio, {"ReadFile failed on COM3: Input/output error (repeated 2x in last 10s)"}, 6},
      {20100, "Access is denied.", {"ReadFile failed on COM3: Access is denied."}, 7},  // a new text at once
      {20200, eio, {first}, 8},  // and back again: new again
      {20300, "", {"COM3: read recovered after 8 consecutive hard errors"}, 0},
      {20400, "", {}, 0},        // no errors counted: no recovery line
      {20500, eio, {first}, 1},  // the history went with the recovery
  };
  test_support::LogCapture capture;
  serial_core::HardErrorTracker tracker;
  const Instant start{};
  std::size_t seen = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_ms);
    if (step.description.empty()) {
      tracker.on_data("COM3");
    } else {
      tracker.on_error("COM3", step.description, start + milliseconds(step.at_ms));
    }
    const auto records = capture.records();
    std::vector<std::string> logged;
    for (std::size_t i = seen; i < records.size(); ++i) logged.push_back(records[i].message);
    seen = records.size();
    EXPECT_EQ(logged, step.logged);
    EXPECT_EQ(tracker.consecutive(), step.count_after);
  }
  EXPECT_EQ(capture.messages("INFO").size(), 1u);
}

}  // namespace
