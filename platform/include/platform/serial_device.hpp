// The raw serial device: open a COM port by name, change its line settings,
// read with a time-out, write, purge and drive DTR.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

enum class SerialParity : std::uint8_t { None, Odd, Even };
enum class SerialStopBits : std::uint8_t { One, Two };

/// Line settings of a device. Flow control is always off.
struct SerialLineSettings {
  std::uint32_t baud_rate = 9600;
  std::uint8_t data_bits = 8;  ///< 5, 6, 7 or 8
  SerialParity parity = SerialParity::None;
  SerialStopBits stop_bits = SerialStopBits::One;
};

/// An error of the serial layer: the OS error code, a human-readable
/// description, and whether it was a read that ended without data.
struct SerialDeviceError {
  std::error_code code;
  std::string message;
  bool timed_out = false;
};

/// True when an open failed because another opener holds the port (busy,
/// access denied, a sharing violation): the port may well have a scale, it is
/// just not ours right now.
[[nodiscard]] bool is_port_in_use(const SerialDeviceError& error);

/// A value or a `SerialDeviceError`.
template <class T>
class [[nodiscard]] SerialResult {
 public:
  SerialResult(T value) : value_(std::move(value)) {}                  // NOLINT(google-explicit-constructor)
  SerialResult(SerialDeviceError error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] T& value() { return *value_; }
  [[nodiscard]] const T& value() const { return *value_; }
  [[nodiscard]] const SerialDeviceError& error() const { return error_; }

 private:
  std::optional<T> value_;
  SerialDeviceError error_;
};

/// The success value of operations that return nothing else.
struct SerialOk {};
using SerialStatus = SerialResult<SerialOk>;

/// True for a plain device name: one or more ASCII letters, digits, '_' or '-'.
/// Anything else (a path separator, ':', '.', an empty text) never reaches the
/// file system, since `\\.\` followed by arbitrary text can open any device.
[[nodiscard]] bool is_plain_device_name(std::string_view name);

/// One open serial device. Windows: `\\.\<name>`. Linux: the entry `<name>` of
/// the COM map folder (`com_map_dir()`), a character device or a link to one.
/// Move-only; the destructor closes the device.
/// Thread safety: none; one thread at a time.
class SerialDevice {
 public:
  SerialDevice();
  ~SerialDevice();
  SerialDevice(SerialDevice&&) noexcept;
  SerialDevice& operator=(SerialDevice&&) noexcept;
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  /// Opens the named port with the settings, flow control off, the DTR line
  /// left as the driver has it, and the given read time-out.
  [[nodiscard]] static SerialResult<SerialDevice> open(std::string_view name,
                                                       const SerialLineSettings& settings,
                                                       std::chrono::milliseconds read_timeout);

  [[nodiscard]] bool is_open() const;

  [[nodiscard]] SerialStatus set_baud_rate(std::uint32_t baud_rate);
  [[nodiscard]] SerialStatus set_data_bits(std::uint8_t data_bits);
  [[nodiscard]] SerialStatus set_parity(SerialParity parity);
  [[nodiscard]] SerialStatus set_stop_bits(SerialStopBits stop_bits);
  /// The longest a `read` waits for its first byte; saturated to what the OS takes.
  [[nodiscard]] SerialStatus set_read_timeout(std::chrono::milliseconds timeout);

  /// Reads up to `buffer.size()` bytes: returns as soon as any byte is there,
  /// or fails with `timed_out` set when the read time-out passes without data.
  [[nodiscard]] SerialResult<std::size_t> read(std::span<std::uint8_t> buffer);
  /// How many received bytes the driver holds, without waiting.
  [[nodiscard]] SerialResult<std::size_t> bytes_available();
  /// One write; the count the driver accepted.
  [[nodiscard]] SerialResult<std::size_t> write(std::span<const std::uint8_t> bytes);
  /// Discards the driver's input and output buffers.
  [[nodiscard]] SerialStatus purge();
  /// Drives the DTR line high (true) or low (false).
  [[nodiscard]] SerialStatus set_dtr(bool high);
  /// Releases the device; nothing when already closed.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
/// A duration as whole milliseconds, clamped to [0, limit].
[[nodiscard]] std::uint64_t saturating_ms(std::chrono::milliseconds duration, std::uint64_t limit);
}  // namespace detail

}  // namespace platform
