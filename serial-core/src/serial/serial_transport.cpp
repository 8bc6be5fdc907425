// SerialTransport: the byte-transport operations mapped onto SerialPort.
#include "serial_core/serial/serial_transport.hpp"

#include <limits>
#include <utility>

namespace serial_core {

SerialTransport::SerialTransport(SerialPort port, std::string name)
    : port_(std::move(port)), name_(std::move(name)) {}

// Keeps the cause's error code, replaces its message with the given fixed text and always clears
// timed_out, so callers see one uniform text per operation.
support::Error transport_error(const support::Error& cause, std::string_view text) {
  return {cause.code, std::string(text), false};
}

support::Result<std::size_t> SerialTransport::read_bytes(std::span<std::uint8_t> buffer,
                                                         std::chrono::milliseconds timeout) {
  auto got = port_.read_bytes(buffer, timeout);
  // On failure only the port's code survives. On success the port's byte count is returned
  // unchanged.
  if (!got) return transport_error(got.error(), kReadError);
  return got;
}

support::Result<std::size_t> SerialTransport::write_bytes(std::span<const std::uint8_t> bytes) {
  auto written = port_.write_bytes(bytes);
  if (!written) return transport_error(written.error(), kWriteError);
  // A count must fit a signed 32-bit integer: 2147483647 passes, while 2147483648 is turned into a
  // value_too_large write error even though the bytes were already sent.
  if (written.value() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return transport_error({std::make_error_code(std::errc::value_too_large), {}, false}, kWriteError);
  }
  return written;
}

Bytes SerialTransport::read_line(std::chrono::milliseconds timeout) {
  return port_.read_line(timeout);
}

Bytes SerialTransport::read_with_deadline(std::chrono::milliseconds timeout) {
  return port_.read_line(timeout);
}

bool SerialTransport::is_open() const {
  return port_.is_open();
}

void SerialTransport::close() {
  port_.close();
}

std::string SerialTransport::port_name() const {
  return name_;
}

}  // namespace serial_core
