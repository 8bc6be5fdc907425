// The service's health report: its records, and how it is judged from the
// scale manager's heartbeats, scale records and last scan.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "serial_core/scale_manager/managed_scale.hpp"

namespace serial_core {

/// The four heartbeats as read at one moment (Unix milliseconds, 0 = never).
struct ThreadHeartbeats {
  std::uint64_t scan_loop = 0;
  std::uint64_t hotplug_loop = 0;
  std::uint64_t read_loop = 0;
  std::uint64_t supervisor = 0;
};

/// One manager thread as the report sees it.
struct ThreadHealth {
  std::string name;
  /// The thread beat within its silence limit.
  bool alive = false;
  /// The heartbeat as stored: Unix milliseconds, 0 = never.
  std::uint64_t last_heartbeat_ms = 0;
  /// Seconds since the heartbeat; the uptime when it never beat.
  double silence_secs = 0.0;

  bool operator==(const ThreadHealth&) const = default;
};

/// One scale as the report sees it.
struct ScaleHealth {
  std::string port;
  /// "connected" or "disconnected", copied.
  std::string status;
  /// Seconds since the last reading; 0 when that time lies ahead.
  double last_read_age_secs = 0.0;
  /// More than 5000 ms since the last reading, whatever the status.
  bool stale = false;
  std::int32_t read_ok_count = 0;
  std::int32_t read_parse_fail_count = 0;
  /// Parse failures over all lines of the scale's life; 0 before the first.
  double error_rate = 0.0;
  std::int32_t reopen_fail_count = 0;
  std::int32_t consecutive_empty_count = 0;
  std::uint32_t consecutive_hard_errors = 0;
  /// Failures among the ring's outcomes of the last 60 s; 0 when there is none.
  double error_rate_60s = 0.0;
  /// The ring's outcomes of the last 60 s per second.
  double reads_per_second = 0.0;

  bool operator==(const ScaleHealth&) const = default;
};

/// The whole report; built afresh on each request and kept nowhere.
struct ServiceHealth {
  /// "healthy", "degraded" or "unhealthy".
  std::string status;
  std::int64_t uptime_secs = 0;
  /// Scales whose status is exactly "connected".
  std::uint64_t scales_connected = 0;
  std::string api_version;
  /// "scan_loop", "hotplug_loop", "read_loop", "supervisor"; empty when the
  /// state could not be read.
  std::vector<ThreadHealth> threads;
  std::vector<ScaleHealth> scales;
  std::vector<std::string> issues;

  bool operator==(const ServiceHealth&) const = default;
};

/// Everything the report is judged from, gathered by the caller.
struct HealthInputs {
  /// The current time, read once.
  std::chrono::system_clock::time_point now;
  /// The time from which the uptime counts.
  std::chrono::system_clock::time_point start_time;
  std::string api_version;
  ThreadHeartbeats heartbeats;
  /// The hot-plug interval: the heartbeat limit of "hotplug_loop" and the measure of the
  /// age of the last port listing.
  std::chrono::seconds hotplug_interval{0};
  /// Copies of the scale records, in the order they are to be reported.
  std::vector<ManagedScale> scales;
  /// The end of the last scan pass.
  std::chrono::system_clock::time_point last_scan;
  /// The last port listing of the hot-plug tracking; the later of the two is the age of
  /// the ports' watch.
  std::chrono::system_clock::time_point last_port_listing;
};

/// Judges the service from `inputs`. Pure: no lock, no clock, no log.
[[nodiscard]] ServiceHealth judge_health(const HealthInputs& inputs);

/// The report given when the state could not be read in time: "unhealthy",
/// no threads, no scales, the single issue "state lock timeout".
[[nodiscard]] ServiceHealth lock_timeout_health(std::int64_t uptime_secs, std::string api_version);

/// Whole seconds from `start` to `now`, truncated toward zero.
[[nodiscard]] std::int64_t uptime_seconds(std::chrono::system_clock::time_point start,
                                          std::chrono::system_clock::time_point now);

/// The report as a JSON object whose keys are the field names in declared order.
[[nodiscard]] nlohmann::ordered_json to_json(const ServiceHealth& health);

}  // namespace serial_core
