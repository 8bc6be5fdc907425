// The scan pass's results: failed ports ignored, vanished scales retired, each
// detection attached with its open port, CH340/CH341 detections pinned.
#include <algorithm>
#include <utility>

#include "scan_pass.hpp"
#include "serial_core/serial/port_enumeration.hpp"
#include "serial_core/serial/port_filter.hpp"
#include "support/logger.hpp"

namespace serial_core::detail {
namespace {

constexpr std::string_view kTarget = kScanTarget;
constexpr int kReopenAttempts = 5;
constexpr std::chrono::milliseconds kReopenPause{500};

// Opens a detected port whose probe handed no port over, with up to five
// attempts half a second apart. Runs without the state lock.
std::optional<SerialPort> reopen_detected(const ScanWork& work, const DetectionResult& detection) {
  for (int attempt = 1; attempt <= kReopenAttempts; ++attempt) {
    if (attempt > 1) {
      support::logger::debug(kTarget, "Retry {} opening {}...", attempt - 1, detection.port);
      if (!sleep_while_running(work.running, work.wake, kReopenPause)) break;
    }
    SerialPort port;
    if (port.open(detection.port, detection.config)) {
      support::logger::info(kTarget, "Port {} opened for continuous reading", detection.port);
      return port;
    }
  }
  support::logger::error(kTarget, "Failed to reopen {} after detection -- scale will not update",
                         detection.port);
  return std::nullopt;
}

// The detections that come without a port and whose port has no open handle
// yet: a brief look under the state lock.
std::vector<bool> needing_reopen(ScanWork& work) {
  std::vector<bool> needed(work.detections.size(), false);
  auto state = support::lock_or_recover(*work.state);
  for (std::size_t i = 0; i < work.detections.size(); ++i) {
    const DetectionResult& detection = work.detections[i];
    if (detection.serial_port) continue;
    const auto handle = state->ports.find(detection.port);
    // The open flag, not the port lock, which a read holds for half a second.
    needed[i] = handle == state->ports.end() || !handle->second || !handle->second->unguarded().open_flag();
  }
  return needed;
}

void pin_detection(ScanWork& work, ScaleManagerState& state, const DetectionResult& detection) {
  if (!work.config.auto_fix_ch34x || work.ch34x.count(detection.port) == 0) return;
  if (any_fixed_matches(state.fixed_scales, detection.port)) return;
  support::logger::warn(
      kTarget,
      "Auto-detected CH340/CH341 on {} (baud={}) \xE2\x80\x94 pinning port persistently (fixed_scales) "
      "to prevent CH341S64.SYS BSOD",
      detection.port, detection.config.baud_rate);
  FixedScale pin;
  pin.port = detection.port;
  pin.config = detection.config;
  pin.driver_id = detection.driver_id;
  state.fixed_scales.push_back(std::move(pin));
  work.pending_pins = state.fixed_scales;
}

// Whether the pass's port list would retire the scale: a scale attached after
// the list was taken (a replug re-attached while the pass probed) is not the
// pass's to judge.
bool vanished_by_list(const ScanWork& work, const std::string& port, const ManagedScale& scale) {
  return scale.attach_generation <= work.generation &&
         is_vanished_scale(work.fixed, work.all_names, work.candidates, port, scale);
}

// A fresh port list, taken only when the pass's list, which probing may have
// made many seconds old, would retire a scale.
std::optional<PortNames> current_ports_if_retiring(const ScanWork& work) {
  {
    auto state = support::lock_or_recover(*work.state);
    const bool retiring = std::any_of(state->scales.begin(), state->scales.end(), [&](const auto& entry) {
      return vanished_by_list(work, entry.first, entry.second);
    });
    if (!retiring) return std::nullopt;
  }
  const auto listed = try_list_ports(work.config.allow_test_devices);
  if (!listed) return std::nullopt;
  return port_names_of(*listed);
}

}  // namespace

void apply_results(ScanWork& work) {
  // The device work of this phase (reopening, closing) is done outside the
  // state lock, so that the API's bounded getters are not kept waiting.
  const std::vector<bool> reopen = needing_reopen(work);
  for (std::size_t i = 0; i < work.detections.size(); ++i) {
    if (reopen[i]) work.detections[i].serial_port = reopen_detected(work, work.detections[i]);
  }
  const std::optional<PortNames> current = current_ports_if_retiring(work);

  std::vector<SharedPort> to_close;
  std::vector<SerialPort> to_close_detached;
  {
    auto state = support::lock_or_recover(*work.state);
    for (const std::string& name : work.failed) {
      // A fresh port that was busy once and has now been probed in vain is
      // ignored like any other, not retried for good.
      state->retry_ports.erase(name);
      state->ignored_ports.insert(name);
      support::logger::debug(kTarget, "Ignoring {} (no scale found)", name);
    }

    std::vector<std::string> vanished;
    for (const auto& [port, scale] : state->scales) {
      if (!vanished_by_list(work, port, scale)) continue;
      // Back by now (a replug): the hot-plug pass has it or will have it.
      if (current && !is_vanished_scale(work.fixed, current->all_names, current->candidates, port, scale))
        continue;
      vanished.push_back(port);
    }
    for (const std::string& port : vanished) {
      support::logger::info(kTarget, "Scale disconnected (port gone): {}", port);
      to_close.push_back(retire_scale(*state, port));
    }

    for (std::size_t i = 0; i < work.detections.size(); ++i) {
      DetectionResult& detection = work.detections[i];
      if (const auto attached = state->scales.find(detection.port);
          attached != state->scales.end() && attached->second.status == "connected" &&
          attached->second.attach_generation > work.generation) {
        // Attached meanwhile by another path: the pass does not replace it.
        support::logger::debug(kTarget, "Scan keeping {} (attached while the scan ran)", detection.port);
        if (detection.serial_port) to_close_detached.push_back(std::move(*detection.serial_port));
        detection.serial_port.reset();
        continue;
      }
      state->cache.remember(detection.port, detection.config, detection.format, detection.driver_id);
      pin_detection(work, *state, detection);

      std::optional<SerialPort> handover;
      if (detection.serial_port && detection.serial_port->is_open()) {
        if (!reopen[i]) {
          support::logger::info(kTarget,
                                "Port {} transferred from detector for continuous reading \xE2\x80\x94 {}",
                                detection.port, work.label(detection.port));
        }
        handover = std::move(detection.serial_port);
      }
      detection.serial_port.reset();
      to_close.push_back(attach_scale(*state,
                                      AttachSpec{detection.port, detection.config, detection.driver_id,
                                                 detection.reading, detection.format},
                                      std::move(handover)));
    }

    drop_disconnected(*state);
    state->known_ports.insert(work.candidates.begin(), work.candidates.end());
    state->last_scan = std::chrono::system_clock::now();
  }
  close_ports(to_close);
  for (SerialPort& port : to_close_detached) port.close();

  if (work.pending_pins) persist_pins(work.config, *work.pending_pins);
}

}  // namespace serial_core::detail
