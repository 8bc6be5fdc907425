// Port-name checks, duration clamping and line-setting rules shared by both serial-device implementations.
#include "platform/serial_device.hpp"

namespace platform {

// Only a nonempty name made of ASCII letters, digits, '_' and '-' passes, so "COM3" is accepted
// while "../tty", "a b" or "" are refused.
bool is_plain_device_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace detail {

// Zero and negative durations give 0 and longer ones stop at `limit`; e.g. 5000 ms with a limit of
// 4000 gives 4000.
std::uint64_t saturating_ms(std::chrono::milliseconds duration, std::uint64_t limit) {
  const auto count = duration.count();
  if (count <= 0) return 0;
  const auto value = static_cast<std::uint64_t>(count);
  return value > limit ? limit : value;
}

// Every width other than 5, 6 or 7 (0 or 9 included) is treated as 8.
std::uint8_t line_data_bits(std::uint8_t data_bits) {
  return (data_bits == 5 || data_bits == 6 || data_bits == 7) ? data_bits : 8;
}

DcbStopBits dcb_stop_bits(std::uint8_t data_bits, SerialStopBits stop_bits) {
  if (stop_bits == SerialStopBits::One) return DcbStopBits::One;
  return line_data_bits(data_bits) == 5 ? DcbStopBits::OneAndHalf : DcbStopBits::Two;
}

// A data-bit change keeps One as One; OneAndHalf or Two become whatever the new width allows, e.g.
// Two at 5 bits gives OneAndHalf.
DcbStopBits dcb_stop_bits_for_data_bits(std::uint8_t data_bits, DcbStopBits current) {
  return dcb_stop_bits(data_bits, current == DcbStopBits::One ? SerialStopBits::One : SerialStopBits::Two);
}

}  // namespace detail

}  // namespace platform
