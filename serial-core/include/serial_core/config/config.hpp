// The service configuration read from config.json beside the executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial_core/serial/serial_config.hpp"

namespace serial_core {

/// One pinned port: attached with these settings, without probing. The file
/// holds the settings as four keys of the scale's own object, beside `port`
/// and `driver_id`.
struct FixedScale {
  std::string port;
  SerialConfig config{};
  std::string driver_id = "cas.legacy";

  /// The JSON object written into config.json when the port is pinned: all six
  /// keys with this scale's values, `baud_rate` and `data_bits` as integers.
  [[nodiscard]] nlohmann::json serialize() const;

  /// Same length and equal byte by byte, ASCII letters compared without case.
  [[nodiscard]] bool matches_port(std::string_view name) const;

  bool operator==(const FixedScale&) const = default;
};

/// The seventeen settings of config.json in their declared order (also the
/// order of the file's array form), then the two run-time fields.
struct Config {
  std::uint16_t api_port = 8080;
  std::uint32_t scan_interval_secs = 60;
  std::uint32_t hotplug_interval_secs = 10;
  std::uint32_t discovery_timeout_ms = 2000;
  std::uint32_t min_valid_readings = 1;
  std::string log_path;  // default: see default_log_path()
  std::uint32_t log_max_size_mb = 10;
  std::uint32_t log_max_files = 5;
  bool allow_test_devices = false;
  std::uint32_t baud_scan_level = 1;
  bool discovery_enabled = false;
  std::string discovery_declarative_dir = "drivers/declarative";
  std::uint32_t discovery_capture_ms = 8000;
  std::string audit_jsonl_path;  // default: see default_audit_jsonl_path()
  std::vector<FixedScale> fixed_scales;
  bool auto_fix_ch34x = true;
  bool watchdog_nudge = true;

  /// The path handed to `load`; not in the file.
  std::optional<std::string> config_path;
  /// Set by the crash guard for this run; not in the file.
  bool safe_mode = false;
  /// True when `load` found the file but could not read or accept it, so this
  /// run uses defaults; a rewrite of the file (pinning) must then leave it
  /// alone, or the user's own settings would be lost. Not in the file.
  bool load_failed = false;

  /// Every default; the Windows default paths resolved for this system.
  Config();

  // The timing settings keep the file's whole numbers above, which the banner and
  // the API show as they are; code that waits on them takes them as durations.
  [[nodiscard]] std::chrono::seconds hotplug_interval() const {
    return std::chrono::seconds(hotplug_interval_secs);
  }
  [[nodiscard]] std::chrono::milliseconds discovery_timeout() const {
    return std::chrono::milliseconds(discovery_timeout_ms);
  }
  [[nodiscard]] std::chrono::milliseconds discovery_capture() const {
    return std::chrono::milliseconds(discovery_capture_ms);
  }

  /// Reads the file at `path`; never fails: a missing, unreadable or rejected
  /// file gives the defaults (with a Warn or Error record). `config_path` is
  /// always set to `path`.
  [[nodiscard]] static Config load(const std::string& path);

  bool operator==(const Config&) const = default;
};

/// "C:\ProgramData\ZeltoCOMService\Logs\ZeltoCOMService.log" on Windows, the
/// program-data stand-in on Linux.
[[nodiscard]] std::string default_log_path();
/// "C:\ProgramData\ZeltoCOMService\Logs\audit.jsonl", resolved likewise.
[[nodiscard]] std::string default_audit_jsonl_path();

}  // namespace serial_core
