// The raw serial device: open a COM port by name, change its line settings,
// read with a time-out, write, purge and drive DTR. Every failure carries the
// OS error code and the system's text for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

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

/// True when an open failed because another opener holds the port (busy,
/// access denied, a sharing violation): the port may well have a scale, it is
/// just not ours right now.
[[nodiscard]] bool is_port_in_use(const support::Error& error);

/// The error every operation of a device that is not open answers with: the
/// system's own "bad handle" error and text.
[[nodiscard]] support::Error device_not_open_error();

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
  [[nodiscard]] static support::Result<SerialDevice> open(std::string_view name,
                                                          const SerialLineSettings& settings,
                                                          std::chrono::milliseconds read_timeout);

  [[nodiscard]] bool is_open() const;

  [[nodiscard]] support::Status set_baud_rate(std::uint32_t baud_rate);
  [[nodiscard]] support::Status set_data_bits(std::uint8_t data_bits);
  [[nodiscard]] support::Status set_parity(SerialParity parity);
  [[nodiscard]] support::Status set_stop_bits(SerialStopBits stop_bits);
  /// The longest a `read` waits for its first byte; saturated to what the OS takes.
  [[nodiscard]] support::Status set_read_timeout(std::chrono::milliseconds timeout);

  /// Reads up to `buffer.size()` bytes: returns as soon as any byte is there,
  /// or fails with `timed_out` set when the read time-out passes without data.
  [[nodiscard]] support::Result<std::size_t> read(std::span<std::uint8_t> buffer);
  /// How many received bytes the driver holds, without waiting.
  [[nodiscard]] support::Result<std::size_t> bytes_available();
  /// One write; the count the driver accepted.
  [[nodiscard]] support::Result<std::size_t> write(std::span<const std::uint8_t> bytes);
  /// Discards the driver's input and output buffers.
  [[nodiscard]] support::Status purge();
  /// Drives the DTR line high (true) or low (false).
  [[nodiscard]] support::Status set_dtr(bool high);
  /// Releases the device; nothing when already closed.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
/// A duration as whole milliseconds, clamped to [0, limit].
[[nodiscard]] std::uint64_t saturating_ms(std::chrono::milliseconds duration, std::uint64_t limit);

/// The data bits a device is set to: 5, 6 and 7 as asked, anything else 8.
[[nodiscard]] std::uint8_t line_data_bits(std::uint8_t data_bits);

/// The stop-bit settings of a Windows device control block, with the values of
/// ONESTOPBIT, ONE5STOPBITS and TWOSTOPBITS.
enum class DcbStopBits : std::uint8_t { One = 0, OneAndHalf = 1, Two = 2 };

/// The control block's stop bits for a request at the given data bits. The
/// standard serial driver refuses two stop bits with 5 data bits and 1.5 with
/// 6 to 8; a UART's long stop bit lasts 1.5 bits at 5 data bits anyway, so two
/// stop bits asked at 5 data bits are 1.5.
[[nodiscard]] DcbStopBits dcb_stop_bits(std::uint8_t data_bits, SerialStopBits stop_bits);

/// The control block's stop bits when only its data bits change: a long stop
/// (1.5 or 2) stays long, in the form the new data bits take. So each single
/// change of a reconfigure leaves a block the driver accepts, in any order.
[[nodiscard]] DcbStopBits dcb_stop_bits_for_data_bits(std::uint8_t data_bits, DcbStopBits current);
}  // namespace detail

}  // namespace platform
