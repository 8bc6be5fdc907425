// The monotonic clock of the port detector and its whole-millisecond elapsed time.
#pragma once

#include <chrono>
#include <cstdint>

namespace serial_core::detail {

using DetectorClock = std::chrono::steady_clock;

/// Milliseconds since `start`, the sub-millisecond part cut off.
[[nodiscard]] inline std::uint64_t elapsed_ms(DetectorClock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(DetectorClock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace serial_core::detail
