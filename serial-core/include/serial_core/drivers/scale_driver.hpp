// A scale driver: the constant facts of one device family, its two functions
// (parsing and sniffing its traffic), and reading weights through a session
// of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serial_core/drivers/driver_session.hpp"
#include "serial_core/drivers/scale_reading.hpp"
#include "serial_core/serial/serial_config.hpp"
#include "serial_core/serial/transport.hpp"

namespace serial_core {

/// What a driver is, as data.
struct DriverInfo {
  /// The driver id, such as "cas.legacy".
  std::string id;
  /// Display name.
  std::string name;
  /// Maker.
  std::string vendor;
  /// The settings worth trying, in order.
  std::vector<SerialConfig> candidate_configs;
  /// The usual interval between frames.
  std::chrono::milliseconds expected_frame_period_ms{0};
  /// The extra line terminator the driver's frames need, if any.
  std::optional<std::uint8_t> frame_delimiter;
  /// How `read_weight` takes a frame: 0 for the newest line; otherwise the
  /// frames are the frame delimiter and this many bytes, assembled in the
  /// session's buffer.
  std::size_t frame_payload_bytes = 0;
  /// Names the parser in the Rejected messages of `read_weight`:
  /// "{label} rejected {n}B" for a line, "{label} rejected payload '{p}'" for
  /// an assembled payload.
  std::string rejection_label;
};

/// One device family. Drivers hold no state: everything of a reading
/// conversation is in the DriverSession they open.
/// Thread safety: every operation may be called from any thread; a session
/// is used by one thread at a time.
class ScaleDriver {
 public:
  /// One frame or line as bytes to a reading, or nothing.
  using ParseFn = std::optional<ScaleReading> (*)(std::string_view bytes);
  /// How much the bytes look like the driver's frames; 0 is not at all.
  using SniffFn = std::uint8_t (*)(std::string_view bytes);

  ScaleDriver(DriverInfo info, ParseFn parse, SniffFn sniff)
      : info_(std::move(info)), parse_(parse), sniff_(sniff) {}

  [[nodiscard]] const DriverInfo& info() const { return info_; }
  [[nodiscard]] const std::string& id() const { return info_.id; }
  [[nodiscard]] const std::string& name() const { return info_.name; }
  [[nodiscard]] const std::string& vendor() const { return info_.vendor; }
  [[nodiscard]] const std::vector<SerialConfig>& candidate_configs() const { return info_.candidate_configs; }
  [[nodiscard]] std::chrono::milliseconds expected_frame_period_ms() const {
    return info_.expected_frame_period_ms;
  }
  [[nodiscard]] std::optional<std::uint8_t> frame_delimiter() const { return info_.frame_delimiter; }

  [[nodiscard]] std::optional<ScaleReading> parse_bytes(std::string_view bytes) const {
    return parse_(bytes);
  }
  [[nodiscard]] std::uint8_t sniff(std::string_view bytes) const { return sniff_(bytes); }

  /// A session on the transport (ownership passes); OpenFailed with
  /// "transport is not open" when it is closed, the transport then released.
  [[nodiscard]] support::Result<DriverSession, DriverError> open_session(std::unique_ptr<Transport> transport,
                                                                         std::string port,
                                                                         SerialConfig config) const;
  /// One weight, waiting at most `timeout` for data.
  [[nodiscard]] support::Result<ScaleReading, DriverError> read_weight(
      DriverSession& session, std::chrono::milliseconds timeout) const;
  /// The session's transport is open.
  [[nodiscard]] bool is_open(const DriverSession& session) const;
  /// A snapshot of the session now.
  [[nodiscard]] DriverStatus status(const DriverSession& session) const;

 private:
  [[nodiscard]] support::Result<ScaleReading, DriverError> read_line_frame(
      DriverSession& session, std::chrono::milliseconds timeout) const;
  [[nodiscard]] support::Result<ScaleReading, DriverError> read_payload_frame(
      DriverSession& session, std::chrono::milliseconds timeout) const;

  DriverInfo info_;
  ParseFn parse_;
  SniffFn sniff_;
};

/// Drivers are shared through reference-counted handles.
using ScaleDriverPtr = std::shared_ptr<const ScaleDriver>;

}  // namespace serial_core
