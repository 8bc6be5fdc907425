// Session behaviour shared by the built-in drivers.
#include "serial_core/drivers/builtin_driver.hpp"

#include <utility>

namespace serial_core {

DriverResult<DriverSession> BuiltinDriver::open_session(std::unique_ptr<Transport> transport,
                                                        std::string port, SerialConfig config) const {
  // A closed transport is released here, as the caller handed it over.
  if (transport == nullptr || !transport->is_open()) return DriverError::open_failed("transport is not open");
  DriverSession session;
  session.driver_id = id();
  session.port = std::move(port);
  session.config = std::move(config);
  session.transport = std::move(transport);
  session.opened_at = std::chrono::system_clock::now();
  return session;
}

bool BuiltinDriver::is_open(const DriverSession& session) const {
  return session.transport != nullptr && session.transport->is_open();
}

DriverStatus BuiltinDriver::status(const DriverSession& session) const {
  return session_status(session, std::chrono::system_clock::now());
}

// A good reading clears last_error, so last_error only ever describes a rejection since the latest
// success, while err_count keeps adding up.
void BuiltinDriver::record_reading(DriverSession& session) {
  session.last_read = std::chrono::system_clock::now();
  ++session.ok_count;
  session.last_error.clear();
}

// Counts the error and keeps the message as last_error, then hands it back as a rejected error for
// the caller to return.
DriverError BuiltinDriver::record_rejection(DriverSession& session, std::string message) {
  ++session.err_count;
  session.last_error = message;
  return DriverError::rejected(std::move(message));
}

// Checks come in a fixed order: a closed session gives not_open, and an empty read within the
// timeout gives no_data, neither touching the counters. Bytes that parse_bytes cannot read count
// as a rejection, with text from rejection_text and the line's length. A parsed reading is
// recorded and returned.
DriverResult<ScaleReading> LineDriver::read_weight(DriverSession& session, std::uint32_t timeout_ms) const {
  if (!is_open(session)) return DriverError::not_open();
  const Bytes line = session.transport->read_with_deadline(std::chrono::milliseconds(timeout_ms));
  if (line.empty()) return DriverError::no_data();
  auto reading = parse_bytes(line);
  if (!reading) return record_rejection(session, rejection_text(line.size()));
  record_reading(session);
  return std::move(*reading);
}

}  // namespace serial_core
