// Session behaviour every driver shares: opening a session on an open
// transport, its status, and reading one frame per weight.
#include "serial_core/drivers/scale_driver.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/text.hpp"

namespace serial_core {

namespace {

/// Counts a good reading: `last_read` now, `ok_count` + 1, `last_error` emptied.
void record_reading(DriverSession& session) {
  session.last_read = std::chrono::system_clock::now();
  ++session.ok_count;
  session.last_error.clear();
}

/// Counts a rejected frame: `err_count` + 1, `last_error` the message; the Rejected error.
DriverError record_rejection(DriverSession& session, std::string message) {
  ++session.err_count;
  session.last_error = message;
  return DriverError::rejected(std::move(message));
}

}  // namespace

support::Result<DriverSession, DriverError> ScaleDriver::open_session(std::unique_ptr<Transport> transport,
                                                                      std::string port,
                                                                      SerialConfig config) const {
  // A closed transport is released here, as the caller handed it over.
  if (transport == nullptr || !transport->is_open()) return DriverError::open_failed("transport is not open");
  DriverSession session;
  session.driver_id = info_.id;
  session.port = std::move(port);
  session.config = std::move(config);
  session.transport = std::move(transport);
  session.opened_at = std::chrono::system_clock::now();
  return session;
}

bool ScaleDriver::is_open(const DriverSession& session) const {
  return session.transport != nullptr && session.transport->is_open();
}

DriverStatus ScaleDriver::status(const DriverSession& session) const {
  return session_status(session, std::chrono::system_clock::now());
}

support::Result<ScaleReading, DriverError> ScaleDriver::read_weight(DriverSession& session,
                                                                    std::chrono::milliseconds timeout) const {
  if (!is_open(session)) return DriverError::not_open();
  return info_.frame_payload_bytes == 0 ? read_line_frame(session, timeout)
                                        : read_payload_frame(session, timeout);
}

support::Result<ScaleReading, DriverError> ScaleDriver::read_line_frame(
    DriverSession& session, std::chrono::milliseconds timeout) const {
  const Bytes line = session.transport->read_with_deadline(timeout);
  if (line.empty()) return DriverError::no_data();
  auto reading = parse_bytes(line);
  if (!reading)
    return record_rejection(session, fmt::format("{} rejected {}B", info_.rejection_label, line.size()));
  record_reading(session);
  return std::move(*reading);
}

support::Result<ScaleReading, DriverError> ScaleDriver::read_payload_frame(
    DriverSession& session, std::chrono::milliseconds timeout) const {
  session.rx_buffer += session.transport->read_with_deadline(timeout);

  Bytes& buffer = session.rx_buffer;
  const auto start_byte = static_cast<char>(info_.frame_delimiter.value_or(0));
  const std::size_t start = buffer.find(start_byte);
  if (start == Bytes::npos) {
    buffer.clear();
    return DriverError::no_data();
  }
  const std::size_t payload_bytes = info_.frame_payload_bytes;
  if (buffer.size() - start < 1 + payload_bytes) {
    buffer.erase(0, start);  // keep the incomplete frame for the next call
    return DriverError::no_data();
  }
  // Only the oldest complete frame is taken; what follows waits for the next call.
  const std::string payload = platform::utf8_lossy(std::string_view(buffer).substr(start + 1, payload_bytes));
  buffer.erase(0, start + 1 + payload_bytes);

  auto reading = parse_bytes(payload);
  if (!reading) {
    return record_rejection(session, fmt::format("{} rejected payload '{}'", info_.rejection_label, payload));
  }
  record_reading(session);
  return std::move(*reading);
}

}  // namespace serial_core
