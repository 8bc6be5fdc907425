// One COM port: open/close, settings changes, the newest-line reader, raw
// reads, and the bookkeeping of hard read errors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/serial_device.hpp"
#include "serial_core/scale_manager/hard_error_tracker.hpp"
#include "serial_core/serial/line_buffer.hpp"
#include "serial_core/serial/serial_config.hpp"
#include "serial_core/serial/transport.hpp"
#include "support/logger.hpp"

namespace serial_core {

/// The system's object for one COM port. Log records use the target
/// "serial_core::serial_port".
/// Thread safety: none and no lock of its own; an owner that shares a port
/// between threads holds its own mutex around every call (the scale manager
/// keeps one lock per attached port). Calls block the caller: `read_line` up
/// to its time-out plus one 250 ms device read, `close` 100 ms, `nudge` 50 ms,
/// `reconfigure` 50 to 300 ms.
class SerialPort {
 public:
  /// The monotonic clock used for read time-outs and the error-log rate limit.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  /// Reads at most this many bytes from the device at a time.
  static constexpr std::size_t kReadChunk = 512;
  /// The device read time-out while reading lines.
  static constexpr std::chrono::milliseconds kLineReadTimeout{250};
  /// The device read time-out right after opening.
  static constexpr std::chrono::milliseconds kOpenTimeout{100};

  /// A closed port with an empty name and the default settings.
  SerialPort();
  /// The same, with an injected clock (tests drive time-outs and the log rate limit).
  explicit SerialPort(Clock clock);
  /// Closes the port as `close` does.
  ~SerialPort();
  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  /// Closes an open port first, stores name and settings (kept even when the
  /// open fails), then opens the device with a 100 ms read time-out.
  /// Logs "Opened {} at {} baud", or "Failed to open {}: {}" with the system's
  /// text of the error that is also returned (`platform::is_port_in_use` tells
  /// a port held by another opener); an Error, but for a port held by another
  /// opener only at `in_use_level` (a caller that knows the port to be held
  /// and says so itself asks for Debug).
  support::Status open(const std::string& port_name, const SerialConfig& config,
                       support::logger::Level in_use_level = support::logger::Level::Info);
  /// Whether another opener holds the port now: opens it with `config` and lets
  /// it go at once, logging nothing. False when the port could be opened or
  /// failed for any other reason.
  [[nodiscard]] static bool held_elsewhere(const std::string& port_name, const SerialConfig& config = {});
  /// Releases the device, empties the buffer, resets the error state, sleeps
  /// 100 ms and logs "Closed {}". Nothing at all for a closed port.
  void close();
  [[nodiscard]] bool is_open() const { return device_.has_value(); }
  /// Whether the port is open, readable from any thread without the owner's
  /// lock: a reader may hold that lock for half a second, and a look at the
  /// port's state must not wait behind it.
  [[nodiscard]] bool open_flag() const { return open_flag_.load(std::memory_order_acquire); }

  /// New line settings on an open port (stored even when a step fails); one
  /// retry of a failing parity change after 200 ms; an optional DTR pulse.
  /// The error is the first setting the device refused, or "not open".
  support::Status reconfigure(const SerialConfig& config, bool pulse_dtr);
  /// Wakes a silent device: empties the buffer and, when open, purges the
  /// device and pulses DTR low for 50 ms. Returns whether the port is open.
  bool nudge();
  /// Empties the buffer and, when open, discards the device's buffers.
  void purge();
  /// Sets or clears the extra line terminator of `read_line`.
  void set_delimiter(std::optional<std::uint8_t> delimiter) { delimiter_ = delimiter; }
  [[nodiscard]] std::optional<std::uint8_t> delimiter() const { return delimiter_; }
  /// Hard read errors since the last read that returned data (saturating).
  [[nodiscard]] std::uint32_t consecutive_hard_errors() const { return errors_.consecutive(); }

  /// The newest complete line received, without its terminator, as the raw
  /// bytes of the line (callers decode with `platform::utf8_lossy` where they
  /// need text); empty when no line arrived within the time-out. Everything the
  /// device already holds is taken in before lines are cut, so the line is
  /// never older than the backlog.
  [[nodiscard]] Bytes read_line(std::chrono::milliseconds timeout);
  /// One raw read into `buffer`, bypassing the line buffer: the count read
  /// (at most INT32_MAX), 0 on a time-out; the device's error when it fails
  /// (counted and logged as a hard read error first), or
  /// `platform::device_not_open_error()` when the port is closed (not logged).
  /// The time-out is handed to the device as it is; the device saturates it to
  /// what the OS takes.
  [[nodiscard]] support::Result<std::size_t> read_bytes(std::span<std::uint8_t> buffer,
                                                        std::chrono::milliseconds timeout);
  /// One write to the device: the count written, or the device's error
  /// (`platform::device_not_open_error()` when closed). Not logged.
  [[nodiscard]] support::Result<std::size_t> write_bytes(std::span<const std::uint8_t> bytes);

  [[nodiscard]] const std::string& port_name() const { return port_name_; }
  [[nodiscard]] const SerialConfig& config() const { return config_; }
  /// Bytes buffered by `read_line` and not consumed yet.
  [[nodiscard]] const Bytes& buffered() const { return rx_buffer_.bytes(); }
  /// Every byte `read_line` has taken in from the device over the object's
  /// life, lines or not: tells a port that receives bytes which never make a
  /// line from a silent one.
  [[nodiscard]] std::uint64_t bytes_taken_in() const { return bytes_taken_in_; }

 private:
  void set_device_timeout(std::chrono::milliseconds timeout);
  // Appends one read's bytes and applies the overflow trim.
  void take_in(std::string_view bytes);
  // Takes in what the device holds without waiting; false after a hard error.
  bool drain_device();

  Clock clock_;
  std::string port_name_;
  SerialConfig config_;
  std::optional<platform::SerialDevice> device_;
  LineBuffer rx_buffer_;
  // The read time-out last set on the device; 0 before the first open.
  std::chrono::milliseconds current_timeout_ms_{0};
  HardErrorTracker errors_;
  std::optional<std::uint8_t> delimiter_;
  std::uint64_t bytes_taken_in_ = 0;
  // Mirrors `device_.has_value()`; written only by the lock holder.
  std::atomic<bool> open_flag_{false};
};

/// The line settings a `SerialConfig` stands for.
[[nodiscard]] platform::SerialLineSettings to_line_settings(const SerialConfig& config);

}  // namespace serial_core
