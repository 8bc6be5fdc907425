// The interface every scale driver implements: identity, serial settings to
// try, framing, recognising and parsing its traffic, and reading weights
// through a session of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial_core/driver_session.hpp"
#include "serial_core/scale_reading.hpp"
#include "serial_core/serial_config.hpp"
#include "serial_core/transport.hpp"

namespace serial_core {

/// One device family. Drivers hold no state: everything of a reading
/// conversation is in the DriverSession they open.
/// Thread safety: every operation may be called from any thread; a session
/// is used by one thread at a time.
class ScaleDriver {
 public:
  virtual ~ScaleDriver() = default;

  /// The driver id, such as "cas.legacy".
  [[nodiscard]] virtual std::string id() const = 0;
  /// Display name.
  [[nodiscard]] virtual std::string name() const = 0;
  /// Maker.
  [[nodiscard]] virtual std::string vendor() const = 0;
  /// The settings worth trying, in order.
  [[nodiscard]] virtual std::vector<SerialConfig> candidate_configs() const = 0;
  /// The usual interval between frames, in ms.
  [[nodiscard]] virtual std::uint32_t expected_frame_period_ms() const = 0;
  /// The extra line terminator the driver's frames need, if any.
  [[nodiscard]] virtual std::optional<std::uint8_t> frame_delimiter() const = 0;
  /// A session on the transport (ownership passes); OpenFailed with
  /// "transport is not open" when it is closed, the transport then released.
  [[nodiscard]] virtual DriverResult<DriverSession> open_session(std::unique_ptr<Transport> transport,
                                                                 std::string port,
                                                                 SerialConfig config) const = 0;
  /// One weight, waiting at most `timeout_ms` for data.
  [[nodiscard]] virtual DriverResult<ScaleReading> read_weight(DriverSession& session,
                                                               std::uint32_t timeout_ms) const = 0;
  /// The session's transport is open.
  [[nodiscard]] virtual bool is_open(const DriverSession& session) const = 0;
  /// A snapshot of the session now.
  [[nodiscard]] virtual DriverStatus status(const DriverSession& session) const = 0;
  /// How much the bytes look like this driver's frames; 0 is not at all.
  [[nodiscard]] virtual std::uint8_t sniff(std::string_view bytes) const = 0;
  /// One frame or line as bytes to a reading, or nothing.
  [[nodiscard]] virtual std::optional<ScaleReading> parse_bytes(std::string_view bytes) const = 0;
};

/// Drivers are shared through reference-counted handles.
using ScaleDriverPtr = std::shared_ptr<const ScaleDriver>;

}  // namespace serial_core
