// The start-up banner: six Info records naming the build, the system and the key settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "serial_core/config/build_info.hpp"
#include "serial_core/config/config.hpp"

namespace serial_core {

/// "{} @{} {}{}{}": port, baud rate, data bits, parity and stop bits as stored
/// (COM3 @9600 8None1).
[[nodiscard]] std::string format_fixed_scale(const FixedScale& scale);

/// Logs the six banner records at Info with the target `serial_core::startup`.
/// Called right after the logger is installed and before the crash guard, so
/// it shows the configuration as loaded. The OS text is read only when Info
/// records are written.
void log_startup_banner(const BuildInfo& build, const Config& config);

namespace detail {
/// The six banner messages in order, for the given OS text.
[[nodiscard]] std::vector<std::string> startup_banner_lines(const BuildInfo& build, const Config& config,
                                                            std::string_view os_text);
}  // namespace detail

}  // namespace serial_core
