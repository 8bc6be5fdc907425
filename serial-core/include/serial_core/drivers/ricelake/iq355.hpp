// The "ricelake.iq355" driver: the continuous STX frame of the Rice Lake IQ+355.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "serial_core/drivers/scale_driver.hpp"

namespace serial_core {

/// Thread safety: any thread.
struct RiceLakeIq355Driver {
  [[nodiscard]] static const DriverInfo& info();
  /// One frame (terminator removed) to a reading with `raw` and format
  /// RiceLakeIQ, or nothing: fewer than 12 bytes, no STX first, a weight field
  /// that is not valid UTF-8 or not a number once trimmed and signed.
  [[nodiscard]] static std::optional<ScaleReading> parse_frame(std::string_view frame);
  /// 3 for bytes shaped like a frame (STX, unit letter at 9, 'N' or 'G' at 10), else 0.
  [[nodiscard]] static std::uint8_t sniff(std::string_view bytes);
};

}  // namespace serial_core
