// Strict reader of the configuration file text (internal to serial_core).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "serial_core/config/config.hpp"

namespace serial_core::detail {

/// The settings of a configuration text, or why the text was rejected.
struct ConfigParseResult {
  std::optional<Config> config;
  std::string error;
};

/// Maps a whole JSON text onto `Config` in one piece: object or array form for
/// the configuration and for each fixed scale, exact keys, unknown keys skipped,
/// a repeated known key rejected, integers that fit their field, no null, only
/// whitespace after the value. Settings the text does not give keep the values
/// of `base`. The error names the problem and its line and column.
[[nodiscard]] ConfigParseResult parse_config_text(std::string_view text, const Config& base);

}  // namespace serial_core::detail
