// SerialTransport: the byte-transport operations mapped onto SerialPort.
#include "serial_core/serial/serial_transport.hpp"

#include <limits>
#include <utility>

namespace serial_core {

SerialTransport::SerialTransport(SerialPort port, std::string name)
    : port_(std::move(port)), name_(std::move(name)) {}

IoResult<std::size_t> SerialTransport::read_bytes(std::span<std::uint8_t> buffer,
                                                  std::chrono::milliseconds timeout) {
  const std::int32_t n = port_.read_bytes(buffer, timeout);
  if (n < 0) return IoError{IoError::Kind::Other, std::string(kReadError)};
  return static_cast<std::size_t>(n);
}

IoResult<std::size_t> SerialTransport::write_bytes(std::span<const std::uint8_t> bytes) {
  const auto written = port_.write_bytes(bytes);
  if (!written || *written > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return IoError{IoError::Kind::Other, std::string(kWriteError)};
  }
  return *written;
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
