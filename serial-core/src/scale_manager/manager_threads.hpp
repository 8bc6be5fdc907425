// The scale manager's thread bodies: "supervisor" and "scan_loop", and the
// creation of the loop threads.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "loop_thread.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"

namespace serial_core::detail {

/// What the supervisor receives: the shared values of all loops, the bodies
/// and its pacing.
struct SupervisorContext {
  /// Configuration, state, flags and clock; `heartbeat` is the supervisor's.
  LoopContext base;
  SharedHeartbeat scan_loop_heartbeat;
  SharedHeartbeat hotplug_loop_heartbeat;
  SharedHeartbeat read_loop_heartbeat;
  ScaleManagerBodies bodies;
  std::chrono::milliseconds period{5000};
  std::chrono::milliseconds scan_poll{100};
  /// A full-scan request waiting for its clearing on "scan_loop".
  SharedFlag full_scan_requested;
};

/// Each creates one named thread with a fresh copy of the configuration and
/// fresh clones of the shared values it needs.
[[nodiscard]] std::unique_ptr<LoopThread> spawn_scan_loop(const SupervisorContext& context);
[[nodiscard]] std::unique_ptr<LoopThread> spawn_hotplug_loop(const SupervisorContext& context);
[[nodiscard]] std::unique_ptr<LoopThread> spawn_read_loop(const SupervisorContext& context);

/// The body of "supervisor": starts the three loops, restarts any that ended
/// every `period` while running, and waits for them when running ends.
void supervisor_body(const SupervisorContext& context);

/// Calls a callback about once a second on a thread of its own until it goes,
/// so that a caller busy with a long step can still show progress.
/// Nothing at all for an empty callback.
class ProgressTicker {
 public:
  explicit ProgressTicker(std::function<void()> progress);
  ~ProgressTicker();
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

/// Does the clearing of a full-scan request on the scan thread: forgets the
/// ignored ports and the failure records (rewriting the cache file) and says so.
void clear_for_full_scan(const LoopContext& context);

/// The body of "scan_loop": runs a scan pass whenever one is requested.
/// A raised `full_scan_requested` (may be empty) is cleared before the pass.
void scan_loop_body(const LoopContext& context, const ScanPass& scan_pass, std::chrono::milliseconds poll,
                    const SharedFlag& full_scan_requested = nullptr);

}  // namespace serial_core::detail
