// The serial settings of one port, as stored in the configuration, the cache and detection results.
#pragma once

#include <cstdint>
#include <string>

namespace serial_core {

/// A plain value, copied freely. No value is ever rejected: every field maps
/// to one line setting (see `SerialPort::open`).
struct SerialConfig {
  std::uint32_t baud_rate = 9600;
  /// 5, 6 or 7 are used as they are; any other value means 8.
  std::uint8_t data_bits = 8;
  /// Exactly "Odd" or "Even" select that parity; any other text means none.
  std::string parity = "None";
  /// Exactly "2" means two stop bits; any other text means one.
  std::string stop_bits = "1";

  friend bool operator==(const SerialConfig&, const SerialConfig&) = default;
};

}  // namespace serial_core
