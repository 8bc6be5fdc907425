// The serial settings of a port: a plain value copied freely between the
// port, the drivers, the detector, the cache and the wizard.
#pragma once

#include <cstdint>
#include <string>

namespace serial_core {

/// Line settings of a serial port. No value is ever rejected: 5, 6 or 7 data
/// bits are used as they are and anything else means 8; exactly "Odd" and
/// exactly "Even" select parity and anything else means none; exactly "2"
/// means two stop bits and anything else one. Flow control is always off.
/// The default is 9600 baud, 8 data bits, parity "None", stop bits "1".
struct SerialConfig {
  std::uint32_t baud_rate = 9600;
  std::uint8_t data_bits = 8;
  std::string parity = "None";
  std::string stop_bits = "1";

  bool operator==(const SerialConfig&) const = default;
};

}  // namespace serial_core
