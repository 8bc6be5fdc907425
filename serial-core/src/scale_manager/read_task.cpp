// One port's read task: which scales are read, how a task is built, and the
// worker that carries out the watchdog's action and reads one line.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "serial_core/drivers/driver_registry.hpp"
#include "serial_core/scale_manager/read_loop.hpp"
#include "support/lock_or_recover.hpp"
#include "support/logger.hpp"

namespace serial_core {
namespace {

constexpr std::string_view kTarget = "serial_core::scale_manager";
// A silent port waits out this read time-out on its own worker, so it never holds up the booking
// of the other ports.
constexpr std::chrono::milliseconds kReadTimeout{500};
// Waited through env.pause, so a stop of the loop cuts the gap between close and open short.
constexpr std::chrono::milliseconds kReopenPause{500};

// Truncated to whole seconds for the watchdog's log lines: a silence of 1.9 s shows as 1s.
std::chrono::seconds whole_silence(std::chrono::steady_clock::time_point last_data,
                                   std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - last_data);
}

// Close, pause with the port lock released, open again.
ReadResult reopen(const ReadTask& task, std::chrono::seconds silence, const ReadWorkerEnv& env) {
  // Marked reopened so that the loop books it with book_reopen instead of book_read; reopen_ok
  // stays false unless the open below succeeds.
  ReadResult result{
      .port = task.port, .line = {}, .hard_errors = 0, .reopened = true, .reopen_ok = false, .bytes_in = 0};
  support::logger::warn(kTarget, "Silence watchdog: reopening {} (no data for {}s)", task.port,
                        silence.count());
  // The guard is a temporary, so the port lock is released at the end of this statement and the
  // pause below runs without it.
  support::lock_or_recover(*task.handle)->close();
  // A stop during the pause leaves the port closed: the manager releases it anyway.
  if (!env.pause(kReopenPause)) return result;
  auto port = support::lock_or_recover(*task.handle);
  // The open logs why it failed; the watchdog's own line keeps its OK / FAILED.
  result.reopen_ok = port->open(task.port, task.config).ok();
  support::logger::info(kTarget, "Silence watchdog: reopen {} result={}", task.port,
                        result.reopen_ok ? "OK" : "FAILED");
  return result;
}

}  // namespace

// Only a connected scale can qualify: its handle is missing from the state, null, or reports the
// port not open; unguarded() reads that flag without taking the port lock.
bool is_connected_but_closed(const ScaleManagerState& state, const std::string& port,
                             const ManagedScale& scale) {
  if (scale.status != "connected") return false;
  const auto handle = state.ports.find(port);
  return handle == state.ports.end() || !handle->second || !handle->second->unguarded().open_flag();
}

// Gives nothing when the port has no handle; the delimiter keeps its default when the scale's
// driver id is not in the registry.
std::optional<ReadTask> build_read_task(const ScaleManagerState& state, const std::string& port,
                                        const ManagedScale& scale) {
  const auto handle = state.ports.find(port);
  if (handle == state.ports.end() || !handle->second) return std::nullopt;
  ReadTask task;
  task.port = port;
  task.config = scale.config;
  task.handle = handle->second;
  if (const auto driver = DriverRegistry::global().get(scale.driver_id))
    task.delimiter = driver->frame_delimiter();
  task.is_fixed = std::any_of(state.fixed_scales.begin(), state.fixed_scales.end(),
                              [&](const FixedScale& fixed) { return fixed.matches_port(port); });
  return task;
}

ReadResult run_read_task(const ReadTask& task, std::chrono::steady_clock::time_point last_data,
                         WatchdogAction action, const ReadWorkerEnv& env) {
  const std::chrono::seconds silence = whole_silence(last_data, env.clock());
  // A reopen does not read; a nudge or a purge still falls through to the read below.
  if (action == WatchdogAction::Reopen) return reopen(task, silence, env);
  if (action == WatchdogAction::Nudge) {
    support::logger::warn(
        kTarget,
        "Silence watchdog: nudging {} (no data for {}s) \xE2\x80\x94 purge + DTR pulse, port stays open",
        task.port, silence.count());
    (void)support::lock_or_recover(*task.handle)->nudge();
  } else if (action == WatchdogAction::PurgeFixed) {
    support::logger::warn(
        kTarget, "Silence watchdog: purging fixed port {} (no data for {}s) \xE2\x80\x94 reopen suppressed",
        task.port, silence.count());
    support::lock_or_recover(*task.handle)->purge();
  }
  ReadResult result{
      .port = task.port, .line = {}, .hard_errors = 0, .reopened = false, .reopen_ok = false, .bytes_in = 0};
  auto port = support::lock_or_recover(*task.handle);
  port->set_delimiter(task.delimiter);
  // bytes_in is the counter's growth during this read alone, so bytes that never complete a line
  // still reach the unread-bytes verdict.
  const std::uint64_t before = port->bytes_taken_in();
  result.line = port->read_line(kReadTimeout);
  // The port's running count, copied as it stands; book_read retires the port once it passes 9.
  result.hard_errors = port->consecutive_hard_errors();
  result.bytes_in = port->bytes_taken_in() - before;
  return result;
}

}  // namespace serial_core
