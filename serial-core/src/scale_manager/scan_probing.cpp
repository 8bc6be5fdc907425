// The scan pass's probing: which candidates are skipped, safe mode, the probes
// (cached ports first), the discovery path, and the booking of failures.
#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include "scan_pass.hpp"
#include "serial_core/scale_manager/discovery_bridge.hpp"
#include "support/logger.hpp"

namespace serial_core::detail {
namespace {

constexpr std::string_view kTarget = kScanTarget;
constexpr std::chrono::milliseconds kPortTimeout{15000};
constexpr std::chrono::milliseconds kSettle{2500};

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

DetectorConfig detector_config(const ScanWork& work, const std::string& port) {
  DetectorConfig detector;
  detector.phase_window_ms = work.config.discovery_timeout();
  detector.min_valid_readings = work.config.min_valid_readings;
  detector.port_timeout_ms = kPortTimeout;
  detector.settle_ms = work.settle.count(port) != 0 ? kSettle : std::chrono::milliseconds::zero();
  detector.baud_scan_level = std::clamp<std::uint32_t>(work.config.baud_scan_level, 1, 5);
  detector.keep_running = work.running;
  detector.wake = work.wake;
  detector.progress = work.progress;
  return detector;
}

// Held by another program (a detection session, for one): that says nothing
// about a scale, so the port is neither failed nor ignored. It waits in the
// retry list, for which the hot-plug pass asks for a scan now and then while
// the port is present, so that it comes back once released. That it is in use
// is news once: while the same program keeps it, the retries say so at Debug.
void book_busy(const ScanWork& work, const std::string& port) {
  // The holder may be this service: a hot re-attach or the watchdog's reopen that
  // took the port meanwhile. A connected scale is no port to retry.
  const bool first = book_busy_port(*support::lock_or_recover(*work.state), port);
  const auto level = first ? support::logger::Level::Info : support::logger::Level::Debug;
  support::logger::log(
      level, kTarget,
      "Scan skipping {} (in use by another program) \xE2\x80\x94 will try again at the next scan", port);
}

// A port known to be held by another program is looked at quietly right before
// it is probed: while it is still held, a probe would only log the same failed
// open again. Found free, that is said once and the port is probed as any other.
bool still_held(const ScanWork& work, const std::string& port) {
  if (work.busy.count(port) == 0) return false;
  if (SerialPort::held_elsewhere(port)) {
    support::logger::debug(kTarget, "Scan skipping {} (still in use by another program)", port);
    return true;
  }
  support::logger::info(kTarget, "Scan: {} no longer in use by another program \xE2\x80\x94 probing it",
                        port);
  support::lock_or_recover(*work.state)->busy_ports.erase(port);
  return false;
}

// A fresh port that the detector did not recognise, handed to discovery.
// Returns the detection when discovery's own detector run recognised it.
std::optional<DetectionResult> discover(const ScanWork& work, const DetectorConfig& detector,
                                        const std::string& port) {
  DiscoveryOutcome outcome = probe_with_discovery(detector, port, work.config.discovery_declarative_dir,
                                                  work.config.discovery_capture(), SerialConfig{});
  if (auto* known = std::get_if<DiscoveryKnown>(&outcome)) {
    // The port talks a known driver's protocol after all: it is a scale.
    support::logger::warn(
        kTarget, "discovery: probe_with_discovery returned Known on second try for {} \xE2\x80\x94 race?",
        port);
    if (known->result) return std::move(*known->result);
    return std::nullopt;
  }
  if (const auto* synthesized = std::get_if<DiscoverySynthesized>(&outcome)) {
    support::logger::info(kTarget, "discovery: synthesised driver for {} ({} bytes) \xE2\x86\x92 {}", port,
                          synthesized->bytes, synthesized->path);
  } else if (std::get<DiscoveryNoSynthesis>(outcome).reason == DiscoveryNoSynthesis::Reason::Duplicate) {
    support::logger::debug(kTarget, "discovery: no synthesis for {} (same draft already pending review)",
                           port);
  } else if (std::get<DiscoveryNoSynthesis>(outcome).reason == DiscoveryNoSynthesis::Reason::CheckCutShort) {
    support::logger::debug(kTarget, "discovery: no synthesis for {} (draft check cut short)", port);
  } else {
    support::logger::debug(kTarget, "discovery: no synthesis for {} (silent port or too noisy)", port);
  }
  return std::nullopt;
}

}  // namespace

void classify_candidates(ScanWork& work) {
  for (const std::string& name : work.candidates) {
    if (any_fixed_matches(work.fixed, name)) continue;
    if (contains(work.managed, name)) {
      support::logger::debug(kTarget, "Scan skipping {} (already managed)", name);
    } else if (work.ignored.count(name) != 0) {
      support::logger::debug(kTarget, "Scan skipping {} (previously probed, no scale)", name);
    } else if (work.blacklist.count(name) != 0) {
      support::logger::debug(kTarget, "Scan skipping {} (blacklisted)", name);
    } else if (work.cached.count(name) != 0) {
      work.cached_list.push_back(name);
    } else {
      work.fresh_list.push_back(name);
    }
  }
  if (!work.config.safe_mode) return;
  const std::size_t skipped = work.cached_list.size() + work.fresh_list.size();
  if (skipped > 0) {
    support::logger::warn(
        kTarget,
        "Safe mode: probing disabled ({} candidate port(s) skipped) \xE2\x80\x94 only fixed/pinned "
        "scales are attached",
        skipped);
  }
  work.cached_list.clear();
  work.fresh_list.clear();
}

void probe_candidates(ScanWork& work) {
  std::vector<std::string> probe_list = work.cached_list;
  probe_list.insert(probe_list.end(), work.fresh_list.begin(), work.fresh_list.end());

  for (const std::string& name : probe_list) {
    if (!work.keep_running()) break;
    work.report_progress();
    if (still_held(work, name)) continue;
    const DetectorConfig detector = detector_config(work, name);
    const auto cached = work.cached.find(name);
    if (cached != work.cached.end()) {
      ProbeResult result = probe_with_cached_config(detector, name, cached->second.config);
      if (result.port_busy) {
        book_busy(work, name);
        continue;
      }
      if (result) {
        work.detections.push_back(std::move(*result));
      } else if (work.keep_running()) {
        support::logger::info(
            kTarget, "Probe failed on {} (known scale, cached config) \xE2\x80\x94 will retry, not ignoring",
            name);
        book_retry(*support::lock_or_recover(*work.state), name);
      }
      continue;
    }

    ProbeResult result = probe_port(detector, name);
    if (result.port_busy) {
      book_busy(work, name);
      continue;
    }
    if (result) {
      work.detections.push_back(std::move(*result));
      continue;
    }
    // A probe cut short by a stop found nothing because it was not let finish.
    if (!work.keep_running()) break;
    if (work.config.discovery_enabled) {
      if (auto known = discover(work, detector, name)) {
        work.detections.push_back(std::move(*known));
        continue;
      }
      if (!work.keep_running()) break;
    }
    work.failed.push_back(name);
  }

  if (work.failed.empty()) return;
  auto state = support::lock_or_recover(*work.state);
  for (const std::string& name : work.failed) state->cache.record_failure(name);
}

}  // namespace serial_core::detail
