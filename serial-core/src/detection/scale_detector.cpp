// The port detector's two probes: a port with nothing known about it, and a
// port whose settings were remembered by the scale cache.
#include "serial_core/detection/scale_detector.hpp"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <thread>
#include <utility>

#include "scale_detector_time.hpp"
#include "support/logger.hpp"

namespace serial_core {

namespace {

constexpr std::string_view kTarget = "serial_core::scale_detector";
// Between the two tries of the cached settings, the port is closed this long.
constexpr std::chrono::milliseconds kCacheRetryPause{500};
// Level 1 is the measure of the walk: its seven settings get one port time limit.
constexpr std::int64_t kLevelOneCandidates = 7;

// Opens the port once and lets the device come out of the reset that opening
// (DTR rising) causes on many adapters and indicators. A failed open is not
// reported here: the candidates open the port themselves. False when the port
// is held by another opener.
bool settle(const DetectorConfig& config, SerialPort& serial_port, const std::string& port,
            const SerialConfig& first) {
  if (config.settle_ms == std::chrono::milliseconds::zero()) return true;
  if (auto opened = serial_port.open(port, first); !opened) return !platform::is_port_in_use(opened.error());
  support::logger::info(kTarget, "Settling {} for {}ms (DTR reset)", port, config.settle_ms.count());
  serial_port.purge();
  (void)detail::pause_while_running(config, config.settle_ms);
  serial_port.purge();
  return true;
}

// Hands the open port over to a successful result.
ProbeResult take_port(DetectionResult result, SerialPort& serial_port) {
  result.serial_port.emplace(std::move(serial_port));
  return ProbeResult(std::move(result));
}

// A probe that found the port held by another opener.
ProbeResult busy(SerialPort& serial_port) {
  serial_port.close();
  ProbeResult out;
  out.port_busy = true;
  return out;
}

void warn_timeout(const std::string& port, std::chrono::milliseconds limit) {
  support::logger::warn(kTarget, "Probing {} aborted: port timeout ({}ms)", port, limit.count());
}

// Walks the candidates in order under the port time limit, which starts now
// and is tested before each candidate, never during one.
//
// At level 1 the limit simply ends the walk. A larger matrix tries the level-1
// settings far apart (9600 8-Odd-1 is the twelfth of seventy), so one limit
// for the whole walk would cut off settings that level 1 reaches: there the
// level-1 settings keep their own budget of one limit, the others share a
// limit grown with the matrix, and a port that brought no byte at all during
// the first limit has no scale to find at any setting.
ProbeResult walk_candidates(const DetectorConfig& config, SerialPort& serial_port, const std::string& port,
                            const std::vector<SerialConfig>& candidates,
                            const std::optional<SerialConfig>& skip) {
  const std::chrono::milliseconds limit = config.port_timeout_ms;
  const std::vector<SerialConfig> level_one = serial_candidates(1);
  const bool grown = candidates.size() > level_one.size();
  const std::chrono::milliseconds grown_limit =
      limit *
      ((static_cast<std::int64_t>(candidates.size()) + kLevelOneCandidates - 1) / kLevelOneCandidates);
  std::chrono::milliseconds level_one_spent{0};
  bool heard = false;
  bool grown_limit_reached = false;

  const auto start = detail::DetectorClock::now();
  for (const SerialConfig& candidate : candidates) {
    if (detail::stop_requested(config)) break;
    detail::report_progress(config);
    if (skip && candidate == *skip) continue;
    const std::chrono::milliseconds elapsed = detail::elapsed_since(start);
    const bool in_level_one = std::find(level_one.begin(), level_one.end(), candidate) != level_one.end();
    const bool limited = limit != std::chrono::milliseconds::zero();
    if (limited && !grown && elapsed >= limit) {
      warn_timeout(port, limit);
      break;
    }
    if (limited && grown) {
      if (!heard && elapsed >= limit) {
        warn_timeout(port, limit);
        break;
      }
      if (in_level_one && level_one_spent >= limit) continue;
      if (!in_level_one && elapsed >= grown_limit) {
        if (!grown_limit_reached) warn_timeout(port, grown_limit);
        grown_limit_reached = true;
        continue;
      }
    }
    const auto candidate_start = detail::DetectorClock::now();
    DetectionResult result;
    const auto end = detail::try_candidate(config, serial_port, port, candidate, result, heard);
    if (in_level_one) level_one_spent += detail::elapsed_since(candidate_start);
    if (end == detail::CandidateEnd::Found) return take_port(std::move(result), serial_port);
    // Another program holds the port: no setting can tell anything about it now.
    if (end == detail::CandidateEnd::PortBusy) return busy(serial_port);
  }
  return std::nullopt;
}

// The end of a probe that found nothing: the port is left closed for others.
ProbeResult nothing_found(SerialPort& serial_port, const std::string& port) {
  serial_port.close();
  support::logger::debug(kTarget, "No CAS scale detected on {}", port);
  return std::nullopt;
}

}  // namespace

ProbeResult probe_port(const DetectorConfig& config, const std::string& port) {
  support::logger::info(kTarget, "Probing {}...", port);
  SerialPort serial_port;
  const std::vector<SerialConfig> candidates = serial_candidates(config.baud_scan_level);
  if (!settle(config, serial_port, port, candidates.front())) return busy(serial_port);
  ProbeResult found = walk_candidates(config, serial_port, port, candidates, std::nullopt);
  if (found || found.port_busy) return found;
  return nothing_found(serial_port, port);
}

ProbeResult probe_with_cached_config(const DetectorConfig& config, const std::string& port,
                                     const SerialConfig& cached) {
  support::logger::info(kTarget, "Probing {} with cached config ({} baud)...", port, cached.baud_rate);
  SerialPort serial_port;
  if (!settle(config, serial_port, port, cached)) return busy(serial_port);

  // A device that was busy or half-awake often answers after a fresh open, so
  // the cached settings get a second try on a reopened port.
  bool heard = false;
  for (const bool retry : {false, true}) {
    if (retry) {
      support::logger::info(kTarget, "Cache retry: {} -- closing and reopening", port);
      serial_port.close();
      if (!detail::pause_while_running(config, kCacheRetryPause)) return nothing_found(serial_port, port);
    }
    DetectionResult result;
    const auto end = detail::try_candidate(config, serial_port, port, cached, result, heard);
    if (end == detail::CandidateEnd::Found) {
      if (retry) {
        support::logger::info(kTarget, "Cache hit on retry: {} detected with cached config", port);
      } else {
        support::logger::info(kTarget, "Cache hit: {} detected with cached config", port);
      }
      return take_port(std::move(result), serial_port);
    }
    if (end == detail::CandidateEnd::PortBusy) return busy(serial_port);
    if (detail::stop_requested(config)) return nothing_found(serial_port, port);
  }

  // The cached settings had their two tries; the full walk leaves them out
  // and gets its whole time limit from here on.
  support::logger::info(kTarget, "Cache miss for {} -- falling back to full probe", port);
  const std::vector<SerialConfig> candidates = serial_candidates(config.baud_scan_level);
  ProbeResult found = walk_candidates(config, serial_port, port, candidates, cached);
  if (found || found.port_busy) return found;
  return nothing_found(serial_port, port);
}

}  // namespace serial_core
