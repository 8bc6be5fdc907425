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

  // A lent transport that was closed answers as a serial transport over a closed port does.
  support::Result<std::size_t> read_bytes(std::span<std::uint8_t> buffer,
                                          std::chrono::milliseconds timeout) override {
    auto got = kept_ ? kept_->port.read_bytes(buffer, timeout)
                     : support::Result<std::size_t>(platform::device_not_open_error());
    if (!got) return serial_core::transport_error(got.error(), serial_core::SerialTransport::kReadError);
    return got;
  }

  support::Result<std::size_t> write_bytes(std::span<const std::uint8_t> bytes) override {
    auto written = kept_ ? kept_->port.write_bytes(bytes)
                         : support::Result<std::size_t>(platform::device_not_open_error());
    if (!written)
      return serial_core::transport_error(written.error(), serial_core::SerialTransport::kWriteError);
    return written;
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
  // The open logs its own failure with the system's text; the worker only needs to know.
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
