// Fuzz target: the strict config.json reader on arbitrary text. Every accepted
// text must be JSON, and the settings it gave must survive being written out
// in the object form and read back.
#include "config_reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/text.hpp"
#include "serial_core/config/config.hpp"
#include "support/utf8.hpp"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}

// The seventeen file settings of a configuration as one JSON object.
nlohmann::json to_json(const serial_core::Config& c) {
  nlohmann::json fixed = nlohmann::json::array();
  for (const auto& scale : c.fixed_scales) fixed.push_back(scale.serialize());
  return {{"api_port", c.api_port},
          {"scan_interval_secs", c.scan_interval_secs},
          {"hotplug_interval_secs", c.hotplug_interval_secs},
          {"discovery_timeout_ms", c.discovery_timeout_ms},
          {"min_valid_readings", c.min_valid_readings},
          {"log_path", c.log_path},
          {"log_max_size_mb", c.log_max_size_mb},
          {"log_max_files", c.log_max_files},
          {"allow_test_devices", c.allow_test_devices},
          {"baud_scan_level", c.baud_scan_level},
          {"discovery_enabled", c.discovery_enabled},
          {"discovery_declarative_dir", c.discovery_declarative_dir},
          {"discovery_capture_ms", c.discovery_capture_ms},
          {"audit_jsonl_path", c.audit_jsonl_path},
          {"fixed_scales", fixed},
          {"auto_fix_ch34x", c.auto_fix_ch34x},
          {"watchdog_nudge", c.watchdog_nudge}};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using serial_core::detail::parse_config_text;
  static const serial_core::Config base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Config::load turns a text that is not UTF-8 away before the reader sees it.
  if (!support::is_valid_utf8(text)) return 0;
  const auto result = parse_config_text(text, base);
  if (!result.config) {
    check(!result.error.empty());
    return 0;
  }
  // The text must be JSON. nlohmann also refuses a number too large for a
  // double, which the reader rightly skips as the value of an unknown key.
  try {
    (void)nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range& e) {
    check(e.id == 406);
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
  // Every setting is written, so the base must not matter on the way back.
  const std::string written = to_json(*result.config).dump(2);
  serial_core::Config other_base;
  other_base.api_port = static_cast<std::uint16_t>(base.api_port + 1);
  other_base.log_path = "elsewhere.log";
  other_base.fixed_scales.push_back({});
  const auto again = parse_config_text(written, other_base);
  check(again.config.has_value());
  check(again.config->fixed_scales == result.config->fixed_scales);
  check(to_json(*again.config) == to_json(*result.config));
  return 0;
}
