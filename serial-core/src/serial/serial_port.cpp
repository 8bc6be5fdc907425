// SerialPort: opening and closing, settings changes, the newest-line reader and
// the hard-error bookkeeping over the platform serial device.
#include "serial_core/serial/serial_port.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <thread>
#include <utility>

#include "support/logger.hpp"

namespace serial_core {

namespace {

constexpr std::string_view kTarget = "serial_core::serial_port";

// How many device reads one drain may take; far more than a driver buffer of a
// few kilobytes needs, and a bound against a device that never pauses.
constexpr int kMaxDrainReads = 64;

using std::chrono_literals::operator""ms;

void pause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

platform::SerialLineSettings to_line_settings(const SerialConfig& config) {
  platform::SerialLineSettings s;
  s.baud_rate = config.baud_rate;
  s.data_bits = config.data_bits.value();
  switch (config.parity.value()) {
    case Parity::None:
      s.parity = platform::SerialParity::None;
      break;
    case Parity::Odd:
      s.parity = platform::SerialParity::Odd;
      break;
    case Parity::Even:
      s.parity = platform::SerialParity::Even;
      break;
  }
  s.stop_bits = config.stop_bits.value() == StopBits::Two ? platform::SerialStopBits::Two
                                                          : platform::SerialStopBits::One;
  return s;
}

SerialPort::SerialPort() : SerialPort(Clock(&std::chrono::steady_clock::now)) {}

SerialPort::SerialPort(Clock clock) : clock_(std::move(clock)) {}

SerialPort::~SerialPort() {
  close();
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : clock_(std::move(other.clock_)),
      port_name_(std::move(other.port_name_)),
      config_(std::move(other.config_)),
      device_(std::move(other.device_)),
      rx_buffer_(std::move(other.rx_buffer_)),
      current_timeout_ms_(other.current_timeout_ms_),
      errors_(std::move(other.errors_)),
      delimiter_(other.delimiter_),
      bytes_taken_in_(other.bytes_taken_in_),
      open_flag_(other.open_flag_.load()) {
  // The moved-from object must not think it still owns the device.
  other.device_.reset();
  other.open_flag_.store(false);
  if (!other.clock_) other.clock_ = Clock(&std::chrono::steady_clock::now);
}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    clock_ = std::move(other.clock_);
    port_name_ = std::move(other.port_name_);
    config_ = std::move(other.config_);
    device_ = std::move(other.device_);
    rx_buffer_ = std::move(other.rx_buffer_);
    current_timeout_ms_ = other.current_timeout_ms_;
    errors_ = std::move(other.errors_);
    delimiter_ = other.delimiter_;
    bytes_taken_in_ = other.bytes_taken_in_;
    open_flag_.store(device_.has_value());
    other.device_.reset();
    other.open_flag_.store(false);
    if (!other.clock_) other.clock_ = Clock(&std::chrono::steady_clock::now);
  }
  return *this;
}

support::Status SerialPort::open(const std::string& port_name, const SerialConfig& config,
                                 support::logger::Level in_use_level) {
  close();
  port_name_ = port_name;
  config_ = config;
  auto opened = platform::SerialDevice::open(port_name, to_line_settings(config), kOpenTimeout);
  if (!opened) {
    // A port another program holds is that program's business, not a fault of
    // this service: its callers say what it means for them.
    if (platform::is_port_in_use(opened.error())) {
      support::logger::log(in_use_level, kTarget, "Failed to open {}: {}", port_name, opened.error().message);
    } else {
      support::logger::error(kTarget, "Failed to open {}: {}", port_name, opened.error().message);
    }
    return opened.error();
  }
  device_.emplace(std::move(opened.value()));
  open_flag_.store(true, std::memory_order_release);
  current_timeout_ms_ = kOpenTimeout;
  rx_buffer_.clear();
  errors_.reset();
  support::logger::info(kTarget, "Opened {} at {} baud", port_name, config.baud_rate);
  return support::Ok{};
}

bool SerialPort::held_elsewhere(const std::string& port_name, const SerialConfig& config) {
  {
    auto opened = platform::SerialDevice::open(port_name, to_line_settings(config), kOpenTimeout);
    if (!opened) return platform::is_port_in_use(opened.error());
  }
  // Closed again: the same pause as after any close, before the next opener comes.
  pause(100ms);
  return false;
}

void SerialPort::close() {
  if (!device_) return;
  device_.reset();
  open_flag_.store(false, std::memory_order_release);
  rx_buffer_.clear();
  errors_.reset();
  // Some USB serial drivers refuse a reopen that follows the close too closely.
  pause(100ms);
  support::logger::debug(kTarget, "Closed {}", port_name_);
}

support::Status SerialPort::reconfigure(const SerialConfig& config, bool pulse_dtr) {
  if (!device_) return platform::device_not_open_error();
  config_ = config;
  const platform::SerialLineSettings s = to_line_settings(config);
  if (auto set = device_->set_baud_rate(s.baud_rate); !set) return set;
  if (auto set = device_->set_data_bits(s.data_bits); !set) return set;
  if (!device_->set_parity(s.parity)) {
    // Some adapters reject a parity change made right after a baud change.
    pause(200ms);
    if (auto set = device_->set_parity(s.parity); !set) return set;
  }
  if (auto set = device_->set_stop_bits(s.stop_bits); !set) return set;
  rx_buffer_.clear();
  (void)device_->purge();
  pause(50ms);
  if (pulse_dtr) {
    (void)device_->set_dtr(false);
    pause(50ms);
    (void)device_->set_dtr(true);
  }
  // Whatever arrived at the old settings or during the pulse is noise now.
  rx_buffer_.clear();
  (void)device_->purge();
  support::logger::debug(kTarget, "Reconfigured {} at {} baud", port_name_, config.baud_rate);
  return support::Ok{};
}

bool SerialPort::nudge() {
  rx_buffer_.clear();
  if (!device_) return false;
  (void)device_->purge();
  (void)device_->set_dtr(false);
  pause(50ms);
  (void)device_->set_dtr(true);
  return true;
}

void SerialPort::purge() {
  rx_buffer_.clear();
  if (device_) (void)device_->purge();
}

Bytes SerialPort::read_line(std::chrono::milliseconds timeout) {
  if (!device_) return {};
  if (current_timeout_ms_ != kLineReadTimeout) set_device_timeout(kLineReadTimeout);
  const auto start = clock_();
  for (;;) {
    // The time-out test comes first: a read already under way is never cut
    // short, and a time-out of 0 looks at nothing.
    if (clock_() - start >= timeout) return {};
    if (rx_buffer_.has_terminator(delimiter_)) {
      // A scale that sends faster than it is read leaves a backlog in the
      // driver; take it in first so the line returned is the newest one.
      if (!drain_device()) return {};
      if (rx_buffer_.has_terminator(delimiter_)) return rx_buffer_.take_newest_line(delimiter_);
      continue;  // the overflow trim took every line
    }
    std::array<std::uint8_t, kReadChunk> scratch{};
    auto got = device_->read(scratch);
    if (!got) {
      if (!got.error().timed_out) {
        errors_.on_error(port_name_, got.error().message, clock_());
        return {};
      }
      take_in({});  // only the overflow rule
      continue;
    }
    take_in(as_chars(std::span<const std::uint8_t>(scratch.data(), got.value())));
  }
}

support::Result<std::size_t> SerialPort::read_bytes(std::span<std::uint8_t> buffer,
                                                    std::chrono::milliseconds timeout) {
  if (!device_) return platform::device_not_open_error();
  if (timeout != current_timeout_ms_) set_device_timeout(timeout);
  // Counts stay within the signed 32-bit range that transport users expect.
  constexpr auto kMaxRead = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  auto got = device_->read(buffer.first(std::min(buffer.size(), kMaxRead)));
  if (!got) {
    if (got.error().timed_out) return std::size_t{0};
    errors_.on_error(port_name_, got.error().message, clock_());
    return got;
  }
  if (got.value() == 0) return std::size_t{0};
  errors_.on_data(port_name_);
  return got;
}

support::Result<std::size_t> SerialPort::write_bytes(std::span<const std::uint8_t> bytes) {
  if (!device_) return platform::device_not_open_error();
  return device_->write(bytes);
}

void SerialPort::set_device_timeout(std::chrono::milliseconds timeout) {
  if (device_->set_read_timeout(timeout)) current_timeout_ms_ = timeout;
}

void SerialPort::take_in(std::string_view bytes) {
  if (!bytes.empty()) {
    bytes_taken_in_ += bytes.size();
    rx_buffer_.append(bytes);
    errors_.on_data(port_name_);
  }
  if (auto before = rx_buffer_.trim_if_overflowing()) {
    support::logger::warn(kTarget, "Serial recv buffer overflow on {} ({}B), trimming", port_name_, *before);
  }
}

bool SerialPort::drain_device() {
  for (int i = 0; i < kMaxDrainReads; ++i) {
    auto pending = device_->bytes_available();
    // A failing query only means the backlog cannot be seen; the read will tell.
    if (!pending || pending.value() == 0) return true;
    std::array<std::uint8_t, kReadChunk> scratch{};
    const std::size_t want = std::min(pending.value(), scratch.size());
    auto got = device_->read(std::span<std::uint8_t>(scratch.data(), want));
    if (!got) {
      if (got.error().timed_out) return true;
      errors_.on_error(port_name_, got.error().message, clock_());
      return false;
    }
    take_in(as_chars(std::span<const std::uint8_t>(scratch.data(), got.value())));
  }
  return true;
}

}  // namespace serial_core
