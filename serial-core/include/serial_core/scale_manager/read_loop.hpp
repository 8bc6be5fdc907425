// The continuous reading of attached scales and its silence watchdog: the read
// tasks, the worker that carries one out, and the watchdog's planning.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "serial_core/config/config.hpp"
#include "serial_core/scale_manager/managed_scale.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"
#include "serial_core/scale_manager/scale_manager_state.hpp"
#include "serial_core/serial/serial_config.hpp"
#include "serial_core/serial/transport.hpp"

namespace serial_core {

/// The monotonic clock of the read loop; injectable so that tests can let
/// silences of half a minute pass in an instant.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

/// What the watchdog does to one port before its read.
enum class WatchdogAction : std::uint8_t {
  NoAction = 0,
  /// Purge the buffers and pulse DTR; the port stays open.
  Nudge = 1,
  /// Close, pause, open again; nothing is read in that round.
  Reopen = 2,
  /// A pinned port is never reopened: its buffers are purged once instead.
  PurgeFixed = 3,
};

/// One port to read once. Built under the state lock, owned by its worker afterwards.
struct ReadTask {
  std::string port;
  /// The scale's settings, used when the watchdog reopens the port.
  SerialConfig config;
  SharedPort handle;
  /// The extra line terminator of the scale's driver; none when the driver is unknown.
  std::optional<std::uint8_t> delimiter;
  /// Some pinned scale of the configuration matches the port.
  bool is_fixed = false;
};

/// What a worker hands back.
struct ReadResult {
  std::string port;
  /// The line read; empty when nothing was read, and always after a reopen.
  Bytes line;
  /// The port's consecutive hard read errors right after the read; 0 after a reopen.
  std::uint32_t hard_errors = 0;
  bool reopened = false;
  bool reopen_ok = false;
  /// Bytes the port took in during the read, whether or not they made a line.
  std::uint64_t bytes_in = 0;
};

/// The watchdog's marks of the ports, kept by the read loop alone.
struct WatchdogMarks {
  /// Ports nudged during their current silence.
  std::set<std::string> nudged;
  /// Pinned ports purged during their current silence.
  std::set<std::string> purged;
  /// When a pinned port was purged or last warned about.
  std::map<std::string, std::chrono::steady_clock::time_point> last_warn;

  /// Forgets every mark of the port (a line arrived, or it was re-attached or retired).
  void clear(const std::string& port);
};

/// One action per task, in task order, for silences measured from
/// `last_data` (same order) to `now` in whole seconds: nothing up to 10 s; one
/// nudge from 11 to 30 s (when `watchdog_nudge` is on); from 31 s a reopen in
/// every round, or for a pinned port one purge and then the Warn "Fixed scale
/// {}: still silent ({}s) …" at most every 300 s. Updates `marks`.
[[nodiscard]] std::vector<WatchdogAction> plan_watchdog_actions(
    const std::vector<ReadTask>& tasks, const std::vector<std::chrono::steady_clock::time_point>& last_data,
    const Config& config, WatchdogMarks& marks, std::chrono::steady_clock::time_point now);

/// True when the scale is "connected" while its port has no handle in
/// `state.ports` or the handle is closed. The open flag is read without the
/// port lock, so a look never waits behind a read.
[[nodiscard]] bool is_connected_but_closed(const ScaleManagerState& state, const std::string& port,
                                           const ManagedScale& scale);

/// The read task of an attached port; none when the port has no handle.
[[nodiscard]] std::optional<ReadTask> build_read_task(const ScaleManagerState& state, const std::string& port,
                                                      const ManagedScale& scale);

/// What a worker needs besides its task.
struct ReadWorkerEnv {
  SteadyClock clock;
  /// Waits for the duration, or less when the loop stops; false when it stopped.
  std::function<bool(std::chrono::milliseconds)> pause;
};

/// Carries out the task's watchdog action and then reads one line with a
/// 500 ms time-out (a reopen reads nothing). Takes only the port's lock.
/// Thread safety: one worker per task; runs on its own thread.
[[nodiscard]] ReadResult run_read_task(const ReadTask& task, std::chrono::steady_clock::time_point last_data,
                                       WatchdogAction action, const ReadWorkerEnv& env);

/// Choices of the read loop beyond the loop context.
struct ReadLoopOptions {
  SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
  /// The longest the loop waits with nothing to read before it beats and looks
  /// at the state again; an attached scale or a stop wakes it at once.
  std::chrono::milliseconds idle_wait{1000};
  /// How long bytes may keep arriving without a single valid reading (no line
  /// at all, or only lines the driver rejects) before a scale that is not
  /// pinned is released and probed afresh (0: never). A scale that still reads
  /// now and then (a noisy line) stays.
  std::chrono::seconds reprobe_after_unread_bytes{10};
  /// When lines came in that stretch, how many of them must have failed to
  /// parse too: a slow scale is not let go for a damaged line or two.
  std::uint32_t reprobe_after_parse_failures = 20;
};

/// The read loop with an injected monotonic clock.
void read_loop_body(const LoopContext& context, const ReadLoopOptions& options);

}  // namespace serial_core
