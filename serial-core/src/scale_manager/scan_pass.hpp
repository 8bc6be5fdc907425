// The scan pass's phases and the attach and retire steps it shares with the
// hot-plug tracking.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "serial_core/config/config.hpp"
#include "serial_core/detection/scale_detector.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"
#include "serial_core/scale_manager/scale_manager_state.hpp"
#include "serial_core/serial/port_info.hpp"

namespace serial_core::detail {

/// Log target of the scan pass and the hot-plug tracking.
inline constexpr std::string_view kScanTarget = "serial_core::scale_manager";
/// Label for a port whose device is not known.
inline constexpr std::string_view kDeviceUnknown = "device unknown";

/// What an attach stores: the port, its settings and driver, and for a
/// detection its reading and format.
struct AttachSpec {
  std::string port;
  SerialConfig config;
  std::string driver_id;
  std::optional<ScaleReading> reading;
  ScaleFormat format = ScaleFormat::Unknown;
};

/// The one attach operation of every path (fixed scale, detection, hot
/// re-attach): stores a new "connected" `ManagedScale` (replacing any entry
/// of that name) with the next attach generation, and, when `open_port` is
/// given, a NEW shared handle for it in `ports` (never an old one reused, so
/// the read loop sees a fresh port and counts its silence from now). The read
/// counters and samples belong to the port: they go on from the entry it
/// replaces, or from what `unattached_metrics` kept of the port. An attached
/// port is no longer lost or waiting for a retry: it leaves `retry_ports` and
/// `last_known`.
/// Call with the state lock held; the old handle, if any, is handed back so
/// that the caller closes it after letting the state lock go.
[[nodiscard]] SharedPort attach_scale(ScaleManagerState& state, const AttachSpec& spec,
                                      std::optional<SerialPort> open_port);

/// True when the scale is "connected", `ports` holds a handle for it and that
/// port is open. State lock held; the port's open flag is read without its
/// lock, which a read holds for up to half a second.
[[nodiscard]] bool is_connected_and_open(ScaleManagerState& state, const std::string& port,
                                         const ManagedScale& scale);

/// True when the "connected" scale's port is missing from its reference list:
/// all names when a fixed scale matches the port, the candidates otherwise.
[[nodiscard]] bool is_vanished_scale(const std::vector<FixedScale>& fixed,
                                     const std::vector<std::string>& all_names,
                                     const std::vector<std::string>& candidates, const std::string& port,
                                     const ManagedScale& scale);

/// Marks the scale "disconnected", keeps its settings in `last_known` and takes
/// its handle out of `ports`. State lock held; the handle is handed back so
/// that the caller closes it after letting the state lock go.
[[nodiscard]] SharedPort retire_scale(ScaleManagerState& state, const std::string& port);

/// Lets go of a scale whose port no longer yields readings with its settings,
/// so that the next scan probes the port afresh: marked "disconnected", its
/// handle out of `ports`, and neither kept in `last_known` (which would attach
/// it again with the same settings) nor ignored. The port stays known. State
/// lock held; the handle is handed back for `close_ports`, which must come
/// before the scan that probes the port.
[[nodiscard]] SharedPort release_for_reprobe(ScaleManagerState& state, const std::string& port);

/// True when `scales` holds the port with status "connected". State lock held.
[[nodiscard]] bool has_connected_scale(const ScaleManagerState& state, const std::string& port);

/// Books a port for a retry, unless its scale is connected (this service
/// itself may have taken the port meanwhile). State lock held.
void book_retry(ScaleManagerState& state, const std::string& port);

/// Books a port that another program holds: for a retry and as busy, unless
/// its scale is connected. True when the busy mark is new, so that the caller
/// says so once. State lock held.
[[nodiscard]] bool book_busy_port(ScaleManagerState& state, const std::string& port);

/// Removes the "disconnected" scales; what they counted is kept in
/// `unattached_metrics` for the port's next attach. State lock held.
void drop_disconnected(ScaleManagerState& state);

/// Closes the ports of the handles under their own locks. Call without the state lock.
void close_ports(std::vector<SharedPort>& handles);

/// Sleeps `duration`; false as soon as `running` reads false. Woken at once
/// through `wake` when there is one, else looking at the flag every 50 ms.
bool sleep_while_running(const SharedFlag& running, const support::SharedWake& wake,
                         std::chrono::milliseconds duration);

/// True when some fixed scale matches the name.
[[nodiscard]] bool any_fixed_matches(const std::vector<FixedScale>& fixed, const std::string& name);

/// The names of a port list: every port, and the candidates the device filter accepts.
struct PortNames {
  std::vector<std::string> all_names;
  std::vector<std::string> candidates;
};
[[nodiscard]] PortNames port_names_of(const std::vector<PortInfo>& port_list);

/// The working data of one scan pass.
struct ScanWork {
  ScanWork(const Config& config_in, const std::shared_ptr<StateMutex>& state_in, const SharedFlag& running_in)
      : config(config_in), state(state_in), running(running_in) {}

  const Config& config;
  const std::shared_ptr<StateMutex>& state;
  const SharedFlag& running;
  /// The manager's wake-up, taken from the state with the snapshot; may be unset.
  support::SharedWake wake;
  /// The state's `scan_progress`, taken with the snapshot; may be unset.
  std::function<void()> progress;

  // Phase 2.
  /// The state's attach generation before the port list was taken: scales
  /// attached later are never retired or replaced by this pass.
  std::uint64_t generation = 0;
  std::vector<std::string> managed;
  std::set<std::string> blacklist;
  std::map<std::string, CachedScale> cached;
  std::set<std::string> ignored;
  /// Ports known to be held by another program (`busy_ports`).
  std::set<std::string> busy;
  // Phase 3.
  std::vector<PortInfo> port_list;
  std::vector<std::string> all_names;
  std::map<std::string, std::string> labels;
  // Phase 4.
  std::vector<std::string> candidates;
  std::set<std::string> settle;
  // Phase 5.
  std::set<std::string> ch34x;
  // Phase 7.
  std::vector<FixedScale> fixed;
  // Phases 8 to 11.
  std::vector<std::string> cached_list;
  std::vector<std::string> fresh_list;
  std::vector<DetectionResult> detections;
  std::vector<std::string> failed;
  // Phase 12.
  std::optional<std::vector<FixedScale>> pending_pins;

  [[nodiscard]] bool keep_running() const { return running->load(); }
  /// Shows that the pass is still at work (see `ScaleManagerState::scan_progress`).
  void report_progress() const {
    if (progress) progress();
  }
  /// The label of a port, or "device unknown".
  [[nodiscard]] std::string label(const std::string& port) const;
};

/// Phase 2: the snapshot under one short hold of the state lock.
void take_snapshot(ScanWork& work);
/// Phases 3 to 5; false when the port list could not be read.
[[nodiscard]] bool enumerate_and_select(ScanWork& work);
/// Phase 6.
void pre_pin_ch34x(ScanWork& work);
/// Phase 7.
void attach_fixed_scales(ScanWork& work);
/// Phases 8 and 9.
void classify_candidates(ScanWork& work);
/// Phases 10 and 11.
void probe_candidates(ScanWork& work);
/// Phases 12 and 13.
void apply_results(ScanWork& work);
/// Writes a pin list to the configuration file, or says it stays in memory.
void persist_pins(const Config& config, const std::vector<FixedScale>& pins);

}  // namespace serial_core::detail
