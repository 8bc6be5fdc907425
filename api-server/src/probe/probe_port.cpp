// The worker's port: a fresh open per setting, or one open port kept for the whole run.
#include <memory>
#include <span>
#include <utility>

#include "api_server/probe_worker.hpp"
#include "serial_core/serial/serial_port.hpp"
#include "serial_core/serial/serial_transport.hpp"

namespace api_server {

namespace {

/// The port a keeping opener holds, shared with the transports it lends.
struct KeptPort {
  serial_core::SerialPort port;
};

/// A transport over a kept port. Closing it ends this transport's use of the port and discards
/// what the device buffered, but leaves the device open for the run's next setting.
class LentTransport final : public serial_core::Transport {
 public:
  LentTransport(std::shared_ptr<KeptPort> kept, std::string name)
      : kept_(std::move(kept)), name_(std::move(name)) {}

  serial_core::IoResult<std::size_t> read_bytes(std::span<std::uint8_t> buffer,
                                                std::chrono::milliseconds timeout) override {
    if (!kept_) return serial_core::IoError{serial_core::IoError::Kind::Other, "transport closed"};
    const std::int32_t n = kept_->port.read_bytes(buffer, timeout);
    if (n < 0) {
      return serial_core::IoError{serial_core::IoError::Kind::Other,
                                  std::string(serial_core::SerialTransport::kReadError)};
    }
    return static_cast<std::size_t>(n);
  }

  serial_core::IoResult<std::size_t> write_bytes(std::span<const std::uint8_t> bytes) override {
    if (!kept_) return serial_core::IoError{serial_core::IoError::Kind::Other, "transport closed"};
    const auto n = kept_->port.write_bytes(bytes);
    if (!n) {
      return serial_core::IoError{serial_core::IoError::Kind::Other,
                                  std::string(serial_core::SerialTransport::kWriteError)};
    }
    return *n;
  }

  serial_core::Bytes read_line(std::chrono::milliseconds timeout) override {
    if (!kept_) return {};
    return kept_->port.read_line(timeout);
  }

  serial_core::Bytes read_with_deadline(std::chrono::milliseconds timeout) override {
    return read_line(timeout);
  }

  [[nodiscard]] bool is_open() const override { return kept_ && kept_->port.is_open(); }

  void close() override {
    if (!kept_) return;
    kept_->port.purge();
    kept_.reset();
  }

  [[nodiscard]] std::string port_name() const override { return name_; }

 private:
  std::shared_ptr<KeptPort> kept_;
  std::string name_;
};

}  // namespace

std::unique_ptr<serial_core::Transport> open_probe_port(const std::string& port,
                                                        const serial_core::SerialConfig& config) {
  serial_core::SerialPort serial;
  if (!serial.open(port, config)) return nullptr;
  return std::make_unique<serial_core::SerialTransport>(std::move(serial), port);
}

PortOpener keep_open_probe_port() {
  auto kept = std::make_shared<KeptPort>();
  return [kept](const std::string& port,
                const serial_core::SerialConfig& config) -> std::unique_ptr<serial_core::Transport> {
    // The new setting goes onto the open port; a port that refuses it, or that is not open
    // (first setting, or an earlier open failed), is opened afresh with it.
    const bool applied = kept->port.is_open() && kept->port.port_name() == port &&
                         kept->port.reconfigure(config, /*pulse_dtr=*/false);
    if (!applied && !kept->port.open(port, config)) return nullptr;
    return std::make_unique<LentTransport>(kept, port);
  };
}

}  // namespace api_server
