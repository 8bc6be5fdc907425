// The byte transport over a serial port.
#pragma once

#include <string>

#include "serial_core/serial/serial_port.hpp"
#include "serial_core/serial/transport.hpp"

namespace serial_core {

/// A `Transport` over an open `SerialPort` and the name it was opened with.
/// Read and write failures surface as two fixed error texts that keep the
/// device's error code (see `transport_error`): a read error was already
/// logged with the system's text and counted by the port, a write error is
/// not logged.
/// Thread safety: none; one thread at a time.
class SerialTransport final : public Transport {
 public:
  static constexpr std::string_view kReadError = "SerialPort::read_bytes returned <0";
  static constexpr std::string_view kWriteError = "SerialPort::write_bytes returned <0";

  /// `port` should be open; `name` is what `port_name` answers, also after `close`.
  SerialTransport(SerialPort port, std::string name);

  support::Result<std::size_t> read_bytes(std::span<std::uint8_t> buffer,
                                          std::chrono::milliseconds timeout) override;
  support::Result<std::size_t> write_bytes(std::span<const std::uint8_t> bytes) override;
  /// The raw bytes of the newest complete line (see `SerialPort::read_line`).
  Bytes read_line(std::chrono::milliseconds timeout) override;
  Bytes read_with_deadline(std::chrono::milliseconds timeout) override;
  [[nodiscard]] bool is_open() const override;
  void close() override;
  [[nodiscard]] std::string port_name() const override;

 private:
  SerialPort port_;
  std::string name_;
};

/// A transport's error for a failed port operation: the transport's own fixed
/// `text` (`SerialTransport::kReadError` or `kWriteError`), never a time-out,
/// with the code of the port's error kept, so a caller can still tell a closed
/// port from a device that went away.
[[nodiscard]] support::Error transport_error(const support::Error& cause, std::string_view text);

}  // namespace serial_core
