// The weight reading shared by every parser and driver, with its weight-type and format codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "serial_core/serial/line_text.hpp"

namespace serial_core {

/// How a weight was taken; the numbers are the fixed codes.
enum class WeightType : std::uint8_t { Gross = 0, Net = 1, Tare = 2, Unknown = 3 };

/// The line format a reading was recognised as; the numbers are the fixed codes.
enum class ScaleFormat : std::uint8_t {
  Unknown = 0,
  CI2001A = 1,
  ContinuousStandard = 2,
  ContinuousSimple = 3,
  CIProtocol = 4,
  PRProtocol = 5,
  RiceLakeIQ = 6,
  Generic = 7,
};

/// The name under which a format is stored as text ("Unknown", "CI2001A", ...).
[[nodiscard]] std::string_view format_name(ScaleFormat format);

/// The format stored under exactly this name, or nothing.
[[nodiscard]] std::optional<ScaleFormat> format_from_name(std::string_view name);

/// One parsed line. A default-constructed reading is the empty reading, the
/// one a scale shows before its first line: no text, weight 0, not stable,
/// not in range, weight type and format Unknown, both CI2001A bytes 0.
struct ScaleReading {
  /// The whole line, decoded from UTF-8 with invalid sequences replaced by U+FFFD.
  LineText raw;
  /// The unit as the format gives it (may be empty).
  std::string unit;
  double weight = 0.0;
  /// The scale reports a settled weight.
  bool stable = false;
  /// The weight is within the scale's range.
  bool in_range = false;
  WeightType weight_type = WeightType::Unknown;
  ScaleFormat format = ScaleFormat::Unknown;
  std::uint8_t ci2001a_byte6 = 0;
  std::uint8_t ci2001a_byte7 = 0;

  bool operator==(const ScaleReading&) const = default;
};

}  // namespace serial_core
