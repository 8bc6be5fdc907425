// The status snapshot of a driver session.
#include "serial_core/drivers/driver_session.hpp"

namespace serial_core {

DriverStatus session_status(const DriverSession& session, UtcTime now) {
  DriverStatus status;
  status.connected = session.transport != nullptr && session.transport->is_open();
  status.last_error = session.last_error;
  status.ok_count = session.ok_count;
  status.err_count = session.err_count;
  status.last_read = session.last_read;
  const UtcTime since = session.last_read.value_or(session.opened_at);
  // A clock that stepped back would give a negative age; it counts as none.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  status.secs_since_read = ms < 0 ? 0.0 : static_cast<double>(ms) / 1000.0;
  return status;
}

}  // namespace serial_core
