// The health report: judged from heartbeats, scale records and the last scan.
#include "serial_core/scale_manager/health.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "serial_core/scale_manager/scale_manager.hpp"
#include "support/logger.hpp"

namespace serial_core {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kHealthy = "healthy";
constexpr std::string_view kDegraded = "degraded";
constexpr std::string_view kUnhealthy = "unhealthy";

/// A thread that never beat is trusted this long after the start.
constexpr std::int64_t kNeverBeatGraceSecs = 30;
constexpr milliseconds kLoopSilenceLimit{30000};
/// The hot-plug thread beats once per interval; it is dead after three missed beats.
constexpr std::int64_t kHotplugBeatsMissed = 3;
/// Readings older than this make a scale stale.
constexpr std::int64_t kStaleMs = 5000;
constexpr std::uint64_t kWindowMs = 60000;
constexpr double kWindowSecs = 60.0;
/// More window entries than this and the window's own rate decides the issue.
constexpr std::size_t kWindowRateMinEntries = 6;
constexpr std::int64_t kRateMinLines = 10;
constexpr double kRateLimit = 0.5;
constexpr std::int64_t kNoScalesAfterSecs = 30;
constexpr std::int64_t kScanAgeAfterSecs = 60;
/// The port list is read once per hot-plug interval: missing two readings means the
/// ports are no longer watched.
constexpr std::int64_t kListingIntervalsMissed = 2;
/// But never less than this: a pass can wait for the state lock behind a scan, and very
/// short intervals would turn such a wait into an alarm.
constexpr seconds kListingAgeFloor{30};

// An issue other than a dead thread degrades a healthy report, never an unhealthy one.
void degrade(ServiceHealth& report, std::string issue) {
  report.issues.push_back(std::move(issue));
  if (report.status != kUnhealthy) report.status = kDegraded;
}

ThreadHealth judge_thread(std::string name, std::uint64_t heartbeat, milliseconds limit, std::uint64_t now_ms,
                          std::int64_t uptime_secs) {
  ThreadHealth thread{std::move(name), false, heartbeat, 0.0};
  if (heartbeat != 0) {
    const std::uint64_t silence_ms = now_ms > heartbeat ? now_ms - heartbeat : 0;
    thread.silence_secs = static_cast<double>(silence_ms) / 1000.0;
    thread.alive = milliseconds(static_cast<std::int64_t>(silence_ms)) < limit;
  } else {
    thread.silence_secs = static_cast<double>(uptime_secs);
    thread.alive = uptime_secs < kNeverBeatGraceSecs;
  }
  return thread;
}

}  // namespace

std::int64_t uptime_seconds(std::chrono::system_clock::time_point start,
                            std::chrono::system_clock::time_point now) {
  return duration_cast<seconds>(now - start).count();
}

ServiceHealth lock_timeout_health(std::int64_t uptime_secs, std::string api_version) {
  ServiceHealth report;
  report.status = kUnhealthy;
  report.uptime_secs = uptime_secs;
  report.api_version = std::move(api_version);
  report.issues.emplace_back("state lock timeout");
  return report;
}

ServiceHealth judge_health(const HealthInputs& in) {
  ServiceHealth report;
  report.status = kHealthy;
  report.uptime_secs = uptime_seconds(in.start_time, in.now);
  report.api_version = in.api_version;
  const std::uint64_t now_ms = unix_millis(in.now);

  const std::array<std::pair<std::string_view, std::pair<std::uint64_t, milliseconds>>, 4> threads{{
      {"scan_loop", {in.heartbeats.scan_loop, kLoopSilenceLimit}},
      {"hotplug_loop", {in.heartbeats.hotplug_loop, kHotplugBeatsMissed * in.hotplug_interval}},
      {"read_loop", {in.heartbeats.read_loop, kLoopSilenceLimit}},
      {"supervisor", {in.heartbeats.supervisor, kLoopSilenceLimit}},
  }};
  for (const auto& [name, beat] : threads) {
    auto thread = judge_thread(std::string(name), beat.first, beat.second, now_ms, report.uptime_secs);
    if (!thread.alive) {
      report.issues.push_back(fmt::format("Thread '{}' is dead (no heartbeat for {}s)", thread.name,
                                          static_cast<std::int64_t>(thread.silence_secs)));
      report.status = kUnhealthy;
    }
    report.threads.push_back(std::move(thread));
  }

  const std::uint64_t window_start = now_ms > kWindowMs ? now_ms - kWindowMs : 0;
  for (const auto& scale : in.scales) {
    ScaleHealth health;
    health.port = scale.port;
    health.status = scale.status;
    const std::int64_t age_ms = duration_cast<milliseconds>(in.now - scale.weight_timestamp).count();
    health.last_read_age_secs = static_cast<double>(std::max<std::int64_t>(age_ms, 0)) / 1000.0;
    health.stale = age_ms > kStaleMs;
    health.read_ok_count = scale.read_ok_count;
    health.read_parse_fail_count = scale.read_parse_fail_count;
    // Summed in 64 bits: two 32-bit counts near their limit must not overflow.
    const std::int64_t total = static_cast<std::int64_t>(scale.read_ok_count) +
                               static_cast<std::int64_t>(scale.read_parse_fail_count);
    health.error_rate =
        total >= 1 ? static_cast<double>(scale.read_parse_fail_count) / static_cast<double>(total) : 0.0;
    health.reopen_fail_count = scale.reopen_fail_count;
    health.consecutive_empty_count = scale.consecutive_empty_count;
    health.consecutive_hard_errors = scale.consecutive_hard_errors;

    // Counted per second rather than from the ring: at a few lines a second the ring's
    // 120 outcomes cover far less than the minute.
    const auto window = scale.rate_window.since(window_start);
    const std::uint64_t window_entries = window.outcomes;
    const std::uint64_t window_failures = window.failures;
    const double window_rate =
        window_entries == 0 ? 0.0
                            : static_cast<double>(window_failures) / static_cast<double>(window_entries);

    if (scale.status == "connected") {
      ++report.scales_connected;
      if (health.stale) {
        degrade(report, fmt::format("Scale {} data is stale ({}s since last read)", scale.port,
                                    static_cast<std::int64_t>(health.last_read_age_secs)));
      }
    }
    const double rate = window_entries > kWindowRateMinEntries ? window_rate : health.error_rate;
    if (total > kRateMinLines && rate > kRateLimit) {
      degrade(report, fmt::format("Scale {} has high parse error rate ({:.1f}%)", scale.port, rate * 100.0));
    }
    if (scale.reopen_fail_count > 0) {
      degrade(report, fmt::format("Scale {} has {} consecutive reopen failures", scale.port,
                                  scale.reopen_fail_count));
    }
    if (scale.consecutive_hard_errors != 0) {
      degrade(report, fmt::format("Scale {} has {} consecutive hard read errors (driver failing)", scale.port,
                                  scale.consecutive_hard_errors));
    }
    health.error_rate_60s = window_rate;
    health.reads_per_second = static_cast<double>(window_entries) / kWindowSecs;
    report.scales.push_back(std::move(health));
  }

  if (in.scales.empty() && report.uptime_secs > kNoScalesAfterSecs) degrade(report, "No scales detected");

  // Nothing scans on a timer: between scans the hot-plug passes are what watches the
  // ports, so the age is that of the latest port listing of either, and the measure is the
  // hot-plug interval. A service that sits idle between scans stays healthy; one whose
  // hot-plug tracking stopped (or cannot read the port list) turns degraded.
  const auto last_listing = std::max(in.last_scan, in.last_port_listing);
  const std::int64_t listing_age_secs = uptime_seconds(last_listing, in.now);
  const seconds listing_limit = std::max(kListingIntervalsMissed * in.hotplug_interval, kListingAgeFloor);
  if (listing_limit < seconds(listing_age_secs) && report.uptime_secs > kScanAgeAfterSecs) {
    degrade(report, fmt::format("Last scan was {}s ago (interval is {}s)", listing_age_secs,
                                in.hotplug_interval.count()));
  }
  return report;
}

ServiceHealth ScaleManager::evaluate_health(std::chrono::system_clock::time_point start_time,
                                            std::string api_version) const {
  HealthInputs inputs;
  inputs.now = now();
  inputs.start_time = start_time;
  inputs.api_version = std::move(api_version);
  const auto uptime_secs = uptime_seconds(start_time, inputs.now);
  {
    const auto state = lock_state_for_api("ScaleManager::evaluate_health() lock timeout after 2s");
    if (!state) return lock_timeout_health(uptime_secs, std::move(inputs.api_version));
    inputs.scales.reserve((*state)->scales.size());
    for (const auto& [port, scale] : (*state)->scales) inputs.scales.push_back(scale);
    inputs.last_scan = (*state)->last_scan;
    inputs.last_port_listing = (*state)->last_port_listing;
  }
  // Read after the copy, without the lock: a heartbeat is never older than the
  // moment the report looks at it.
  inputs.heartbeats = heartbeats();
  inputs.hotplug_interval = config().hotplug_interval();
  return judge_health(inputs);
}

nlohmann::ordered_json to_json(const ServiceHealth& health) {
  nlohmann::ordered_json threads = nlohmann::ordered_json::array();
  for (const auto& t : health.threads) {
    threads.push_back({{"name", t.name},
                       {"alive", t.alive},
                       {"last_heartbeat_ms", t.last_heartbeat_ms},
                       {"silence_secs", t.silence_secs}});
  }
  nlohmann::ordered_json scales = nlohmann::ordered_json::array();
  for (const auto& s : health.scales) {
    scales.push_back({{"port", s.port},
                      {"status", s.status},
                      {"last_read_age_secs", s.last_read_age_secs},
                      {"stale", s.stale},
                      {"read_ok_count", s.read_ok_count},
                      {"read_parse_fail_count", s.read_parse_fail_count},
                      {"error_rate", s.error_rate},
                      {"reopen_fail_count", s.reopen_fail_count},
                      {"consecutive_empty_count", s.consecutive_empty_count},
                      {"consecutive_hard_errors", s.consecutive_hard_errors},
                      {"error_rate_60s", s.error_rate_60s},
                      {"reads_per_second", s.reads_per_second}});
  }
  nlohmann::ordered_json out;
  out["status"] = health.status;
  out["uptime_secs"] = health.uptime_secs;
  out["scales_connected"] = health.scales_connected;
  out["api_version"] = health.api_version;
  out["threads"] = std::move(threads);
  out["scales"] = std::move(scales);
  out["issues"] = health.issues;
  return out;
}

}  // namespace serial_core
