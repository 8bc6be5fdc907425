// Counting and rate-limited logging of a port's hard read errors.
#include "serial_core/scale_manager/hard_error_tracker.hpp"

#include <limits>

#include "support/logger.hpp"

namespace serial_core {

namespace {
constexpr std::string_view kTarget = "serial_core::serial_port";
// Counters stop at this value instead of wrapping to zero, which would let on_data skip its
// recovery line.
constexpr auto kMaxCount = std::numeric_limits<std::uint32_t>::max();
}  // namespace

void HardErrorTracker::on_error(std::string_view port_name, const std::string& description,
                                std::chrono::steady_clock::time_point now) {
  // Counts every hard error, whatever its text, until on_data or reset clears it.
  if (consecutive_ != kMaxCount) ++consecutive_;
  // A repeat of the last logged text is only counted. It is logged, as one summary line, once
  // kRepeatSeconds whole seconds have passed since the previous line.
  if (last_error_ && *last_error_ == description) {
    if (last_error_repeats_ != kMaxCount) ++last_error_repeats_;
    // Whole seconds: 9.999 s after the last line is still too soon.
    if (last_error_logged_at_ &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_error_logged_at_).count() <
            kRepeatSeconds) {
      return;
    }
    support::logger::error(kTarget, "ReadFile failed on {}: {} (repeated {}x in last {}s)", port_name,
                           description, last_error_repeats_, kRepeatSeconds);
    // Restarted after each summary, so every line reports only the repeats since the line before
    // it.
    last_error_repeats_ = 0;
    last_error_logged_at_ = now;
    return;
  }
  // A new text is logged at once and becomes the one later errors are compared with.
  support::logger::error(kTarget, "ReadFile failed on {}: {}", port_name, description);
  last_error_ = description;
  last_error_repeats_ = 0;
  last_error_logged_at_ = now;
}

void HardErrorTracker::on_data(std::string_view port_name) {
  if (consecutive_ != 0) {
    support::logger::info(kTarget, "{}: read recovered after {} consecutive hard errors", port_name,
                          consecutive_);
  }
  // Any data clears all state, so the next error after a recovery is logged at once.
  reset();
}

void HardErrorTracker::reset() {
  consecutive_ = 0;
  last_error_.reset();
  last_error_repeats_ = 0;
  last_error_logged_at_.reset();
}

}  // namespace serial_core
