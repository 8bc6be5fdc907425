// The start-up banner.
#include "serial_core/config/startup.hpp"

#include <fmt/format.h>

#include "platform/os_version.hpp"
#include "support/logger.hpp"

namespace serial_core {

// Port, then "@" and the baud rate, then the data-bit number and the parity and stop-bit texts run
// together with no spaces between them.
std::string format_fixed_scale(const FixedScale& scale) {
  return fmt::format("{} @{} {}{}{}", scale.port, scale.config.baud_rate, scale.config.data_bits.number(),
                     scale.config.parity.text(), scale.config.stop_bits.text());
}

namespace detail {

// Fixed scales are joined with ", " once "none" is cleared, so an empty list prints "none". The OS
// text arrives as an argument, which lets the lines be built without querying the system.
std::vector<std::string> startup_banner_lines(const BuildInfo& build, const Config& config,
                                              std::string_view os_text) {
  std::string fixed = "none";
  if (!config.fixed_scales.empty()) {
    fixed.clear();
    for (const auto& scale : config.fixed_scales) {
      if (!fixed.empty()) fixed += ", ";
      fixed += format_fixed_scale(scale);
    }
  }
  // Six lines in fixed order; allow_test_devices and discovery_enabled print as true or false
  // through fmt's bool formatting.
  return {
      fmt::format("ZeltoCOMService v{} starting...", build.version),
      fmt::format("Build: {}, Channel: {}, Commit: {}", build.build_date, build.channel, build.commit),
      fmt::format("OS: {}", os_text),
      fmt::format("CH341 mitigation (auto_fix_ch34x): {}", config.auto_fix_ch34x ? "enabled" : "disabled"),
      fmt::format("Fixed scales: {}", fixed),
      fmt::format("Effective config: api_port={}, baud_scan_level={}, allow_test_devices={}, "
                  "min_valid_readings={}, discovery_timeout_ms={}, discovery_enabled={}, "
                  "hotplug_interval_secs={}",
                  config.api_port, config.baud_scan_level, config.allow_test_devices,
                  config.min_valid_readings, config.discovery_timeout_ms, config.discovery_enabled,
                  config.hotplug_interval_secs),
  };
}

}  // namespace detail

// Writes one Info record per banner line, in the order startup_banner_lines returns them.
void log_startup_banner(const BuildInfo& build, const Config& config) {
  // The registry (or os-release) is read only when the records are written.
  if (!support::logger::enabled(support::logger::Level::Info)) return;
  for (const auto& line : detail::startup_banner_lines(build, config, platform::os_version_text())) {
    support::logger::info("serial_core::startup", "{}", line);
  }
}

}  // namespace serial_core
