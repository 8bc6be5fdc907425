// The state of one driver reading one port, its status snapshot, and the
// failures of the drivers' session operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "serial_core/serial/serial_config.hpp"
#include "serial_core/serial/transport.hpp"
#include "support/result.hpp"

namespace serial_core {

/// UTC date and time, as the sessions record it.
using UtcTime = std::chrono::system_clock::time_point;

/// A failure of `open_session` or `read_weight`: the error type of their
/// `support::Result`, since a driver's failures are of its own kinds.
struct DriverError {
  enum class Kind {
    OpenFailed,  ///< the transport handed to open_session was not open
    NoData,      ///< nothing, or no complete frame, arrived
    Rejected,    ///< data arrived that the driver's parser refused
    NotOpen,     ///< the session's transport is closed
  };
  Kind kind = Kind::NoData;
  /// The text of OpenFailed and Rejected; empty for the other kinds.
  std::string message;

  static DriverError open_failed(std::string text) { return {Kind::OpenFailed, std::move(text)}; }
  static DriverError no_data() { return {Kind::NoData, {}}; }
  static DriverError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
  static DriverError not_open() { return {Kind::NotOpen, {}}; }

  bool operator==(const DriverError&) const = default;
};

/// One driver reading one port, from a successful `open_session` until its
/// owner drops it; dropping it releases the transport, which closes the port.
/// Thread safety: used by one thread at a time.
struct DriverSession {
  /// The id of the driver that opened the session.
  std::string driver_id;
  /// The port name given to open_session.
  std::string port;
  /// The settings given to open_session.
  SerialConfig config;
  /// Bytes kept between reads by drivers that assemble frames themselves.
  Bytes rx_buffer;
  /// The message of the last rejected frame; empty at the start and after a good reading.
  std::string last_error;
  std::unique_ptr<Transport> transport;
  /// Good readings.
  std::uint64_t ok_count = 0;
  /// Rejected frames.
  std::uint64_t err_count = 0;
  UtcTime opened_at{};
  /// When the last good reading was made.
  std::optional<UtcTime> last_read;
};

/// A snapshot of a session.
struct DriverStatus {
  /// The session's transport is open.
  bool connected = false;
  std::string last_error;
  std::uint64_t ok_count = 0;
  std::uint64_t err_count = 0;
  std::optional<UtcTime> last_read;
  /// Seconds since `last_read`, or since the session opened when there was no
  /// good reading; whole milliseconds, never negative.
  double secs_since_read = 0.0;
};

/// The status of a session at the time `now`.
[[nodiscard]] DriverStatus session_status(const DriverSession& session, UtcTime now);

}  // namespace serial_core
