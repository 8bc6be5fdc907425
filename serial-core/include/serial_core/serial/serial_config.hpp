// The serial settings of one port, as stored in the configuration, the cache and detection results.
#pragma once

#include <cstdint>

#include "serial_core/serial/serial_settings.hpp"

namespace serial_core {

/// A plain value, copied freely. No value is ever rejected: every field maps
/// to one line setting (see `to_line_settings`), and each keeps the text or
/// number it was given as for whatever shows or stores it.
struct SerialConfig {
  std::uint32_t baud_rate = 9600;
  DataBits data_bits;
  ParitySetting parity;
  StopBitsSetting stop_bits;

  friend bool operator==(const SerialConfig&, const SerialConfig&) = default;
};

}  // namespace serial_core
