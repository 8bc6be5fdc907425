// Everything the scale manager keeps behind its state lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "serial_core/config/config.hpp"
#include "serial_core/detection/scale_cache.hpp"
#include "serial_core/scale_manager/managed_scale.hpp"
#include "serial_core/serial/serial_config.hpp"
#include "serial_core/serial/serial_port.hpp"
#include "support/lock_or_recover.hpp"
#include "support/wake_signal.hpp"

namespace serial_core {

/// An open port with its own lock (the port lock). Shared: the state holds
/// one handle, each read worker a clone while it reads; the port closes when
/// the last holder lets go. Lock order: the state lock first, then a port
/// lock, never the reverse.
using SharedPort = std::shared_ptr<support::PoisonMutex<SerialPort>>;

/// What is remembered of a lost port so that it can be re-attached without probing.
struct LastKnownConfig {
  SerialConfig config;
  std::string driver_id;
  /// When the port was lost (monotonic).
  std::chrono::steady_clock::time_point since;
};

/// The scale manager's state, all guarded by the one state lock.
struct ScaleManagerState {
  /// The detection cache; its file is written while the state lock is held.
  ScaleCache cache;
  /// Working copy of the configured pins; grows when ports are pinned later.
  std::vector<FixedScale> fixed_scales;
  /// Every attached scale by exact port name.
  std::map<std::string, ManagedScale> scales;
  /// The open handle of each attached port.
  std::map<std::string, SharedPort> ports;
  /// Ports probed without finding a scale; skipped by later scans.
  std::set<std::string> ignored_ports;
  /// Candidate ports already seen; any other counts as new.
  std::set<std::string> known_ports;
  /// Ports with cached settings whose probe failed, or that another program
  /// held; retried rather than ignored.
  std::set<std::string> retry_ports;
  /// Ports of `retry_ports` found held by another program and logged as such
  /// once: the hot-plug pass looks whether they are free before it asks for a
  /// scan, and the retries in between are written at Debug. A port leaves the
  /// set when it is found free, probed, attached or gone from the port list.
  std::set<std::string> busy_ports;
  /// Settings of lost ports by port name.
  std::map<std::string, LastKnownConfig> last_known;
  /// How many attaches were made (by any path); the latest attach's number.
  std::uint64_t attach_generation = 0;
  /// End of the last scan pass; the construction time until the first ends.
  std::chrono::system_clock::time_point last_scan;
  /// Where the read metrics are saved; recorded when the manager starts.
  std::string metrics_path;
  /// Metrics of ports that are not attached (restored from the file, or of a
  /// scale a scan dropped): kept so that a save does not drop them from the
  /// file while their scale is away, and taken up again when it attaches.
  std::map<std::string, ManagedScale> unattached_metrics;
  /// The manager's wake-up, notified when a scale is attached so that an idle
  /// read loop starts on it at once. Unset outside a manager.
  support::SharedWake wake;
  /// Called by a scan pass while it works (between ports, within probes and the discovery
  /// capture): the manager beats "scan_loop"'s heartbeat with it, so that a pass longer than
  /// the heartbeat limit does not pass for a dead thread. Cheap, lock-free, any thread.
  /// Unset outside a manager.
  std::function<void()> scan_progress;
  /// When the hot-plug tracking last read the port list; the epoch until it first did.
  std::chrono::system_clock::time_point last_port_listing;
};

/// The state lock.
using StateMutex = support::PoisonMutex<ScaleManagerState>;

}  // namespace serial_core
