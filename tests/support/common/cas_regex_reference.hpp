// A second, literal implementation of the CAS text formats on Boost.Regex,
// used by tests and fuzz targets to check the hand-written matchers against
// a regular-expression engine.
#pragma once

#include <optional>
#include <string_view>

#include "serial_core/drivers/scale_reading.hpp"

namespace test_support::cas_reference {

/// The five recognition tests: decode, trim, search the pattern.
[[nodiscard]] bool pr_matches(std::string_view line);
[[nodiscard]] bool matches_continuous_standard(std::string_view line);
[[nodiscard]] bool ci_matches(std::string_view line);
[[nodiscard]] bool continuous_simple_matches(std::string_view line);
[[nodiscard]] bool generic_matches(std::string_view line);

/// The five text parsers on sanitised text.
[[nodiscard]] std::optional<serial_core::ScaleReading> parse_pr_protocol(std::string_view text);
[[nodiscard]] std::optional<serial_core::ScaleReading> parse_continuous_standard(std::string_view text);
[[nodiscard]] std::optional<serial_core::ScaleReading> parse_ci_protocol(std::string_view text);
[[nodiscard]] std::optional<serial_core::ScaleReading> parse_continuous_simple(std::string_view text);
[[nodiscard]] std::optional<serial_core::ScaleReading> parse_generic(std::string_view text);

/// The format decision and the whole line parse, with the text formats
/// decided and read through the patterns above.
[[nodiscard]] serial_core::ScaleFormat detect_format(std::string_view line);
[[nodiscard]] std::optional<serial_core::ScaleReading> parse_bytes(std::string_view line);

}  // namespace test_support::cas_reference
