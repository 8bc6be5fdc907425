// The detection cache: remembered serial settings per port and the failure
// blacklist, kept in scale_cache.json.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "serial_core/detection/cache_file.hpp"
#include "serial_core/drivers/scale_reading.hpp"
#include "serial_core/serial/serial_config.hpp"

namespace serial_core {

/// Remembers, across runs, the settings and line format under which a scale was
/// last detected on each port, and counts consecutive failed probes per port.
/// Every change is written to the file at once.
///
/// Thread safety: none of its own. It lives in the scale manager's state and is
/// only reached with the state lock held, file writes included.
class ScaleCache {
 public:
  /// From this many consecutive failures on, a port is blacklisted...
  static constexpr std::int32_t kBlacklistFailures = 3;
  /// ...while its latest failure is at most this many seconds old.
  static constexpr std::int64_t kBlacklistSeconds = 86399;

  /// An empty cache on `path`, or on `default_path()` when none is given.
  explicit ScaleCache(std::optional<std::string> path = std::nullopt);

  /// "C:\ProgramData\ZeltoCOMService\scale_cache.json" on Windows; on Linux the
  /// same file under the program-data folder.
  [[nodiscard]] static std::string default_path();

  /// Fills the maps from the file. A missing, unreadable or invalid file is
  /// logged and leaves the maps as they were; entries already present stay
  /// unless the file replaces them.
  void load();

  /// Writes the file through "<path>.tmp", flushed to disk and renamed over the
  /// cache file; creates the cache's folder when missing. Failures are logged;
  /// when the rename fails the text is written to the cache file directly.
  void save();

  /// Records a detection: the four settings, the format's stored name and the
  /// detecting driver's id replace the port's entry; drops its failure record, saves.
  void remember(const std::string& port, const SerialConfig& config, ScaleFormat format,
                std::string_view driver_id);
  void remember(const std::string& port, const SerialConfig& config, ScaleFormat format,
                std::string_view driver_id, std::int64_t now);

  /// Counts a failed probe of the port and saves; warns from the third on.
  void record_failure(const std::string& port);
  void record_failure(const std::string& port, std::int64_t now);

  /// Drops every failure record and saves. Remembered scales stay.
  void clear_blacklist();

  /// True from the port's third consecutive failure until 86400 s after its
  /// latest one (a latest failure in the future counts too).
  [[nodiscard]] bool is_blacklisted(const std::string& port) const;
  [[nodiscard]] bool is_blacklisted(const std::string& port, std::int64_t now) const;

  /// The ports for which `is_blacklisted` holds.
  [[nodiscard]] std::set<std::string> blacklisted_ports() const;
  [[nodiscard]] std::set<std::string> blacklisted_ports(std::int64_t now) const;

  /// Copies of the remembered scales, newest `last_seen` first.
  [[nodiscard]] std::vector<CachedScale> sorted_scales() const;

  /// The cache file.
  std::string path;
  /// Remembered detections by exact port name.
  std::map<std::string, CachedScale> scales;
  /// Failure records by exact port name. The hot-plug pass erases entries
  /// here directly, without saving.
  std::map<std::string, PortFailure> failures;
};

namespace detail {
/// The current UTC time in whole Unix seconds.
[[nodiscard]] std::int64_t unix_now();
}  // namespace detail

}  // namespace serial_core
