// The session behaviour the built-in drivers share: opening a session on an
// open transport, its status, and reading one line per weight.
#pragma once

#include <cstddef>
#include <string>

#include "serial_core/scale_driver.hpp"

namespace serial_core {

/// Base of the built-in drivers: `open_session`, `is_open` and `status`.
class BuiltinDriver : public ScaleDriver {
 public:
  [[nodiscard]] DriverResult<DriverSession> open_session(std::unique_ptr<Transport> transport,
                                                         std::string port,
                                                         SerialConfig config) const override;
  [[nodiscard]] bool is_open(const DriverSession& session) const override;
  [[nodiscard]] DriverStatus status(const DriverSession& session) const override;

 protected:
  /// Counts a good reading: `last_read` now, `ok_count` + 1, `last_error` emptied.
  static void record_reading(DriverSession& session);
  /// Counts a rejected frame: `err_count` + 1, `last_error` the message; the Rejected error.
  static DriverError record_rejection(DriverSession& session, std::string message);
};

/// Base of drivers whose frames are lines: `read_weight` reads the newest line
/// and hands it to `parse_bytes`.
class LineDriver : public BuiltinDriver {
 public:
  [[nodiscard]] DriverResult<ScaleReading> read_weight(DriverSession& session,
                                                       std::uint32_t timeout_ms) const override;

 protected:
  /// The Rejected message for a refused line of this many bytes.
  [[nodiscard]] virtual std::string rejection_text(std::size_t line_bytes) const = 0;
};

}  // namespace serial_core
