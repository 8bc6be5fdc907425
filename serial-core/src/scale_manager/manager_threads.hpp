// The scale manager's thread bodies: "supervisor" and "scan_loop", and the
// creation of the loop threads.
#pragma once

#include <array>
#include <chrono>
#include <memory>

#include "loop_thread.hpp"
#include "serial_core/scale_manager.hpp"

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
};

/// Each creates one named thread with a fresh copy of the configuration and
/// fresh clones of the shared values it needs.
[[nodiscard]] std::unique_ptr<LoopThread> spawn_scan_loop(const SupervisorContext& context);
[[nodiscard]] std::unique_ptr<LoopThread> spawn_hotplug_loop(const SupervisorContext& context);
[[nodiscard]] std::unique_ptr<LoopThread> spawn_read_loop(const SupervisorContext& context);

/// The body of "supervisor": starts the three loops, restarts any that ended
/// every `period` while running, and waits for them when running ends.
void supervisor_body(const SupervisorContext& context);

/// The body of "scan_loop": runs a scan pass whenever one is requested.
void scan_loop_body(const LoopContext& context, const ScanPass& scan_pass, std::chrono::milliseconds poll);

}  // namespace serial_core::detail
