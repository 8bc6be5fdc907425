// The bookkeeping of hard read errors of one port: the saturating counter and the rate-limited log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace serial_core {

/// Counts read errors other than time-outs since the last read that returned
/// data, and logs them: a new error text at once, the same text again at most
/// once per `kRepeatSeconds` with the number of repeats in between, and one
/// recovery line when data comes back. Log target "serial_core::serial_port".
/// Thread safety: none; owned by one `SerialPort`.
class HardErrorTracker {
 public:
  static constexpr std::uint32_t kRepeatSeconds = 10;

  /// One hard error with its description, at the monotonic instant `now`.
  void on_error(std::string_view port_name, const std::string& description,
                std::chrono::steady_clock::time_point now);
  /// A read returned data: logs the recovery line when errors were counted, then resets.
  void on_data(std::string_view port_name);
  /// Forgets everything (the port was opened or closed).
  void reset();

  [[nodiscard]] std::uint32_t consecutive() const { return consecutive_; }

 private:
  std::uint32_t consecutive_ = 0;
  std::optional<std::string> last_error_;
  std::uint32_t last_error_repeats_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_error_logged_at_;
};

}  // namespace serial_core
