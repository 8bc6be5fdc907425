// The scale manager: owner of every attached scale, its threads, and the
// operations through which the rest of the service reaches the scales.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial_core/config/config.hpp"
#include "serial_core/scale_manager/health.hpp"
#include "serial_core/scale_manager/managed_scale.hpp"
#include "serial_core/scale_manager/scale_manager_state.hpp"
#include "support/lock_or_recover.hpp"
#include "support/wake_signal.hpp"

namespace serial_core {

class LoopThread;

/// One bounded-wait lookup of a scale: the copy found, or whether the state lock timed out.
struct ScaleLookup {
  /// The state lock was not had in time; `scale` is then empty.
  bool lock_timeout = false;
  std::optional<ManagedScale> scale;
};

/// A flag shared between the manager and its threads.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
/// A thread's heartbeat: Unix time in milliseconds of its latest cycle, 0 = never.
using SharedHeartbeat = std::shared_ptr<std::atomic<std::uint64_t>>;
/// The wall clock (UTC); injectable so that tests control heartbeats and time stamps.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

/// Whole milliseconds since the Unix epoch; 0 for a time before it.
[[nodiscard]] std::uint64_t unix_millis(std::chrono::system_clock::time_point time);

/// What one loop thread receives: its own copy of the configuration and
/// clones of the shared values. Released when the thread's body returns.
struct LoopContext {
  Config config;
  std::shared_ptr<StateMutex> state;
  SharedFlag running;
  SharedFlag scan_requested;
  /// Set for "scan_loop" only.
  SharedFlag scanning;
  /// The thread's own heartbeat.
  SharedHeartbeat heartbeat;
  WallClock clock;
  /// Notified on a stop, a scan request and an attached scale: wakes every waiting thread.
  support::SharedWake wake;

  /// Stores the current wall-clock time into the heartbeat.
  void beat() const { heartbeat->store(unix_millis(clock())); }

  /// Sleeps for `duration`, or less once `running` is cleared, so that a stop
  /// does not wait for a long pause to run out. False when it ended early.
  bool sleep_while_running(std::chrono::milliseconds duration) const;
  /// Raises `scan_requested` and wakes "scan_loop" for it.
  void request_scan() const;
};

/// One scan pass over the ports: (configuration copy, state, scanning flag,
/// running flag). A pass ends early, as soon as it can, once `running` is cleared.
using ScanPass = std::function<void(const Config&, const std::shared_ptr<StateMutex>&, const SharedFlag&,
                                    const SharedFlag&)>;
/// The whole body of a loop thread; returns once `running` is found cleared.
using LoopBody = std::function<void(const LoopContext&)>;

/// The work the manager's threads do. The production bodies are the defaults;
/// tests hand in their own.
struct ScaleManagerBodies {
  ScanPass scan_pass;
  LoopBody hotplug_loop;
  LoopBody read_loop;

  /// The service's own scan pass, hot-plug loop and read loop.
  [[nodiscard]] static ScaleManagerBodies standard();
};

/// Construction choices beyond the configuration; the defaults are the service's.
struct ScaleManagerOptions {
  /// The cache file; the cache's default path when absent.
  std::optional<std::string> cache_path;
  /// The metrics file, written and read first; the data folder's when absent.
  std::optional<std::string> metrics_path;
  /// Where the metrics are read from when `metrics_path` cannot be read.
  std::string metrics_fallback_path = "scale_metrics.json";
  ScaleManagerBodies bodies = ScaleManagerBodies::standard();
  /// How long the supervisor sleeps between its checks of the loop threads.
  std::chrono::milliseconds supervisor_period{5000};
  /// The longest an idle "scan_loop" waits for a request before it beats again;
  /// a request wakes it at once.
  std::chrono::milliseconds scan_poll{1000};
  /// How long an API access operation tries to take the state lock.
  std::chrono::milliseconds api_lock_limit{2000};
  WallClock clock = [] { return std::chrono::system_clock::now(); };
};

/// Owns every attached scale of the service: the state behind one lock, the
/// run flags and heartbeats, and the threads "supervisor", "scan_loop",
/// "hotplug_loop" and "read_loop". Log records use the target
/// "serial_core::scale_manager".
///
/// Life cycle: constructed stopped; `start` once; shared afterwards; `stop`
/// or the release of the last shared handle (the destructor) stops it.
/// Thread safety: the access operations and `request_full_scan` may be called
/// from any thread at any time; `start` and `stop` from the owning threads,
/// `stop` also from another one while `start` runs (it cuts the first pass short).
class ScaleManager {
 public:
  /// Builds a stopped manager with its own copy of `config`. Loads the
  /// detection cache, drops its failure records and writes it back, so a
  /// blacklisting never outlasts a restart.
  explicit ScaleManager(const Config& config, ScaleManagerOptions options = {});
  /// Stops the manager as `stop` does.
  ~ScaleManager();
  ScaleManager(const ScaleManager&) = delete;
  ScaleManager& operator=(const ScaleManager&) = delete;

  /// Runs the first scan pass and the metrics restore on the calling thread,
  /// then starts "supervisor", which starts the loop threads. Returns at once
  /// when already running. Throws `std::runtime_error` ("failed to spawn
  /// supervisor") when the thread cannot be created.
  void start();
  /// The same, calling `progress` about once a second while the first scan
  /// pass runs (a service reports its start as still pending with it).
  void start(const std::function<void()>& progress);

  /// Clears `running`, waits for the supervisor (which waits for the loops),
  /// saves the metrics and releases every port and scale. Nothing when not
  /// running. Prompt also while a scan pass runs (the first one inside
  /// `start` included): the pass and its probes end soon after the flag goes.
  void stop();
  /// The same, calling `progress` after each step that takes time: once the
  /// threads have ended and once the metrics are saved (a service reports its
  /// stop as still pending with it). Not called when there was nothing to stop.
  void stop(const std::function<void()>& progress);

  /// Copies of all scales, connected or not; empty when the state lock could
  /// not be taken in time.
  [[nodiscard]] std::vector<ManagedScale> get_scales() const;
  /// A copy of the scale on exactly this port name (case-sensitive); absent
  /// when there is none or the state lock could not be taken in time.
  [[nodiscard]] std::optional<ManagedScale> get_scale(const std::string& port) const;
  /// As `get_scales`, but nothing (rather than an empty list) when the state lock could not
  /// be taken in time, so that a caller can tell a time-out from a machine without scales.
  [[nodiscard]] std::optional<std::vector<ManagedScale>> try_get_scales() const;
  /// As `get_scale`, telling a lock time-out apart from a port without a scale.
  [[nodiscard]] ScaleLookup try_get_scale(const std::string& port) const;
  /// Whether `start` has begun and no `stop` has come since; takes no lock.
  [[nodiscard]] bool is_running() const { return running_->load(); }
  /// Whether a scan pass runs right now; takes no lock.
  [[nodiscard]] bool is_scanning() const { return scanning_->load(); }
  /// The end of the last scan pass; the current time when the state lock
  /// could not be taken in time.
  [[nodiscard]] std::chrono::system_clock::time_point last_scan_time() const;
  /// Asks "scan_loop" for a pass that first forgets the ignored ports and the
  /// failure records (rewriting the cache file). Returns at once: the
  /// forgetting is done on "scan_loop", so a caller never waits for a scan
  /// that holds the state lock.
  void request_full_scan();

  /// The state lock with the API's bounded wait: nothing when it could not be
  /// taken in time, after the Warn `timeout_warning`. A poisoned lock is taken
  /// without a warning. For the health report and the like, which copy what
  /// they need and let go at once.
  [[nodiscard]] std::optional<support::PoisonGuard<ScaleManagerState>> lock_state_for_api(
      std::string_view timeout_warning) const;

  /// Judges the service's health now: the heartbeats (without the lock), and
  /// copies of the scales and the last scan time taken under the state lock
  /// with the API's bounded wait. `api_version` is carried unchanged. When the
  /// lock is not had in time: the Warn "ScaleManager::evaluate_health() lock
  /// timeout after 2s" and the lock-timeout report.
  /// Thread safety: any thread, concurrently; each call builds its own report.
  [[nodiscard]] ServiceHealth evaluate_health(std::chrono::system_clock::time_point start_time,
                                              std::string api_version) const;

  /// The heartbeats, read without a lock.
  [[nodiscard]] ThreadHeartbeats heartbeats() const;
  /// The manager's configuration copy.
  [[nodiscard]] const Config& config() const { return config_; }
  /// The manager's wall clock.
  [[nodiscard]] std::chrono::system_clock::time_point now() const { return options_.clock(); }

  /// The scan pass of the service; ends early once `running` is cleared.
  static void perform_scan(const Config& config, const std::shared_ptr<StateMutex>& state,
                           const SharedFlag& scanning, const SharedFlag& running);

 private:
  void restore_metrics();
  void save_metrics();

  Config config_;
  ScaleManagerOptions options_;
  std::shared_ptr<StateMutex> state_;
  SharedFlag running_;
  SharedFlag scanning_;
  SharedFlag scan_requested_;
  SharedFlag full_scan_requested_;
  support::SharedWake wake_;
  SharedHeartbeat scan_loop_heartbeat_;
  SharedHeartbeat hotplug_loop_heartbeat_;
  SharedHeartbeat read_loop_heartbeat_;
  SharedHeartbeat supervisor_heartbeat_;
  std::unique_ptr<LoopThread> supervisor_;
  /// Held by `start` throughout and by `stop` after it cleared `running`, so
  /// that a stop during the first scan pass waits for `start` to give up.
  std::mutex lifecycle_;
};

/// Choices of the hot-plug tracking beyond the loop context.
struct HotplugOptions {
  /// The least time between two scan requests of one trigger (a pinned port
  /// that is not attached, a port waiting for a retry).
  std::chrono::seconds trigger_spacing{30};
};

/// The hot-plug tracking: loops while `running` is set.
void hotplug_loop_body(const LoopContext& context);
/// The same with its trigger spacing chosen.
void hotplug_loop_body(const LoopContext& context, const HotplugOptions& options);
/// The continuous reading of all attached ports: loops while `running` is set.
void read_loop_body(const LoopContext& context);

}  // namespace serial_core
