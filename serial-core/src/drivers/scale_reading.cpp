// Names of the line formats, as they are stored as text.
#include "serial_core/drivers/scale_reading.hpp"

#include <array>

namespace serial_core {

namespace {
// Indexed by the numeric value of ScaleFormat, so the order here must match the enum's values;
// both functions below convert through that index.
constexpr std::array<std::string_view, 8> kFormatNames = {
    "Unknown",    "CI2001A",    "ContinuousStandard", "ContinuousSimple",
    "CIProtocol", "PRProtocol", "RiceLakeIQ",         "Generic",
};
}  // namespace

std::string_view format_name(ScaleFormat format) {
  const auto code = static_cast<std::size_t>(format);
  // A value past the table, such as one cast from 9, prints as "Unknown" instead of reading beyond
  // the array.
  return code < kFormatNames.size() ? kFormatNames[code] : kFormatNames[0];
}

std::optional<ScaleFormat> format_from_name(std::string_view name) {
  for (std::size_t code = 0; code < kFormatNames.size(); ++code) {
    // The match is exact and case-sensitive, so "generic" finds nothing.
    if (kFormatNames[code] == name) return static_cast<ScaleFormat>(code);
  }
  return std::nullopt;
}

}  // namespace serial_core
