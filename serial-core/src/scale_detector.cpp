// The port detector's two probes: a port with nothing known about it, and a
// port whose settings were remembered by the scale cache.
#include "serial_core/scale_detector.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "scale_detector_time.hpp"
#include "serial_core/logger.hpp"

namespace serial_core {

namespace {

constexpr std::string_view kTarget = "serial_core::scale_detector";
// Between the two tries of the cached settings, the port is closed this long.
constexpr int kCacheRetryPauseMs = 500;

void pause_ms(std::uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Opens the port once and lets the device come out of the reset that opening
// (DTR rising) causes on many adapters and indicators. A failed open is not
// reported here: the candidates open the port themselves.
void settle(const DetectorConfig& config, SerialPort& serial_port, const std::string& port,
            const SerialConfig& first) {
  if (config.settle_ms == 0) return;
  if (!serial_port.open(port, first)) return;
  logger::info(kTarget, "Settling {} for {}ms (DTR reset)", port, config.settle_ms);
  serial_port.purge();
  pause_ms(config.settle_ms);
  serial_port.purge();
}

// Hands the open port over to a successful result.
DetectionResult take_port(DetectionResult result, SerialPort& serial_port) {
  result.serial_port.emplace(std::move(serial_port));
  return result;
}

// Walks the candidates in order under the port time limit, which starts now
// and is tested before each candidate, never during one.
std::optional<DetectionResult> walk_candidates(const DetectorConfig& config, SerialPort& serial_port,
                                               const std::string& port,
                                               const std::vector<SerialConfig>& candidates,
                                               const std::optional<SerialConfig>& skip) {
  const auto start = detail::DetectorClock::now();
  for (const SerialConfig& candidate : candidates) {
    if (skip && candidate == *skip) continue;
    if (config.port_timeout_ms != 0 && detail::elapsed_ms(start) >= config.port_timeout_ms) {
      logger::warn(kTarget, "Probing {} aborted: port timeout ({}ms)", port, config.port_timeout_ms);
      break;
    }
    DetectionResult result;
    if (probe_candidate(config, serial_port, port, candidate, result)) {
      return take_port(std::move(result), serial_port);
    }
  }
  return std::nullopt;
}

// The end of a probe that found nothing: the port is left closed for others.
std::optional<DetectionResult> nothing_found(SerialPort& serial_port, const std::string& port) {
  serial_port.close();
  logger::debug(kTarget, "No CAS scale detected on {}", port);
  return std::nullopt;
}

}  // namespace

std::optional<DetectionResult> probe_port(const DetectorConfig& config, const std::string& port) {
  logger::info(kTarget, "Probing {}...", port);
  SerialPort serial_port;
  const std::vector<SerialConfig> candidates = serial_candidates(config.baud_scan_level);
  settle(config, serial_port, port, candidates.front());
  if (auto found = walk_candidates(config, serial_port, port, candidates, std::nullopt)) return found;
  return nothing_found(serial_port, port);
}

std::optional<DetectionResult> probe_with_cached_config(const DetectorConfig& config, const std::string& port,
                                                        const SerialConfig& cached) {
  logger::info(kTarget, "Probing {} with cached config ({} baud)...", port, cached.baud_rate);
  SerialPort serial_port;
  settle(config, serial_port, port, cached);

  DetectionResult first;
  if (probe_candidate(config, serial_port, port, cached, first)) {
    logger::info(kTarget, "Cache hit: {} detected with cached config", port);
    return take_port(std::move(first), serial_port);
  }

  // A device that was busy or half-awake often answers after a fresh open.
  logger::info(kTarget, "Cache retry: {} -- closing and reopening", port);
  serial_port.close();
  pause_ms(kCacheRetryPauseMs);
  DetectionResult retry;
  if (probe_candidate(config, serial_port, port, cached, retry)) {
    logger::info(kTarget, "Cache hit on retry: {} detected with cached config", port);
    return take_port(std::move(retry), serial_port);
  }

  // The cached settings had their two tries; the full walk leaves them out
  // and gets its whole time limit from here on.
  logger::info(kTarget, "Cache miss for {} -- falling back to full probe", port);
  const std::vector<SerialConfig> candidates = serial_candidates(config.baud_scan_level);
  if (auto found = walk_candidates(config, serial_port, port, candidates, cached)) return found;
  return nothing_found(serial_port, port);
}

}  // namespace serial_core
