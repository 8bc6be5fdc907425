// The "keli.d2008" driver: the classic continuous output of the Keli D2008,
// frames of '=' and seven characters holding the weight reversed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "serial_core/drivers/scale_driver.hpp"

namespace serial_core {

/// Frames are marked by their '=' rather than by line ends, so '=' is the
/// frame delimiter; `read_weight` assembles the frames itself.
/// Thread safety: any thread.
struct KeliD2008Driver {
  [[nodiscard]] static const DriverInfo& info();
  /// The part of a frame after its '=' (a leading '=' and trailing CR/LF are
  /// allowed) to a reading in kg with `raw` the payload unchanged, or nothing.
  [[nodiscard]] static std::optional<ScaleReading> parse_payload(std::string_view payload);
  /// 3 when two '=' stand 7 to 9 positions apart with only digits, blanks,
  /// signs and points between them; else 0.
  [[nodiscard]] static std::uint8_t sniff(std::string_view bytes);
};

}  // namespace serial_core
