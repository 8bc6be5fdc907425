// The monotonic clock of the port detector and its whole-millisecond elapsed time.
#pragma once

#include <chrono>
#include <cstdint>

namespace serial_core::detail {

using DetectorClock = std::chrono::steady_clock;

/// Whole milliseconds since `start`, the sub-millisecond part cut off; never negative.
[[nodiscard]] inline std::chrono::milliseconds elapsed_since(DetectorClock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(DetectorClock::now() - start);
  return ms < std::chrono::milliseconds::zero() ? std::chrono::milliseconds::zero() : ms;
}

}  // namespace serial_core::detail
