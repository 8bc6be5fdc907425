// The scale manager's construction and life cycle: start, stop and release.
#include "serial_core/scale_manager/scale_manager.hpp"

#include <string_view>
#include <utility>

#include "loop_thread.hpp"
#include "manager_threads.hpp"
#include "support/logger.hpp"

namespace serial_core {
namespace {

constexpr std::string_view kTarget = "serial_core::scale_manager";

SharedFlag make_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}
SharedHeartbeat make_heartbeat() {
  return std::make_shared<std::atomic<std::uint64_t>>(0);
}

}  // namespace

std::uint64_t unix_millis(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ScaleManagerBodies ScaleManagerBodies::standard() {
  return {&ScaleManager::perform_scan, [](const LoopContext& context) { hotplug_loop_body(context); },
          &read_loop_body};
}

ScaleManager::ScaleManager(const Config& config, ScaleManagerOptions options)
    : config_(config),
      options_(std::move(options)),
      state_(std::make_shared<StateMutex>()),
      running_(make_flag()),
      scanning_(make_flag()),
      scan_requested_(make_flag()),
      full_scan_requested_(make_flag()),
      wake_(std::make_shared<support::WakeSignal>()),
      scan_loop_heartbeat_(make_heartbeat()),
      hotplug_loop_heartbeat_(make_heartbeat()),
      read_loop_heartbeat_(make_heartbeat()),
      supervisor_heartbeat_(make_heartbeat()) {
  auto state = state_->lock();
  state->cache = ScaleCache(options_.cache_path);
  state->cache.load();
  // Every start forgets the failure records, so no blacklisting outlasts a
  // restart of the service; this rewrites the cache file.
  state->cache.clear_blacklist();
  state->fixed_scales = config_.fixed_scales;
  state->last_scan = options_.clock();
  state->wake = wake_;
  // A scan pass runs on "scan_loop" (the first one on the caller of `start`, before that
  // thread exists, where a beat is harmless): its probes can take far longer than the
  // heartbeat limit, so it beats from inside them.
  state->scan_progress = [heartbeat = scan_loop_heartbeat_, clock = options_.clock] {
    heartbeat->store(unix_millis(clock()));
  };
}

ScaleManager::~ScaleManager() {
  stop();
}

void ScaleManager::start() {
  start(nullptr);
}

void ScaleManager::start(const std::function<void()>& progress) {
  const std::lock_guard lifecycle(lifecycle_);
  if (running_->exchange(true)) return;
  support::logger::info(kTarget, "ScaleManager starting...");
  {
    const auto state = support::lock_or_recover(*state_);
    if (state->fixed_scales.empty() && state->cache.sorted_scales().empty()) {
      support::logger::info(
          kTarget,
          "No fixed_scales configured and no cached scales. CH34x devices will be auto-pinned on "
          "first detection.");
    }
  }
  {
    detail::ProgressTicker ticker(progress);
    try {
      options_.bodies.scan_pass(config_, state_, scanning_, running_);
    } catch (const std::exception& e) {
      // The threads' own passes go on from here; a failed first pass only
      // means they start with less attached.
      scanning_->store(false);
      support::logger::error(kTarget, "Scan pass failed: {}", e.what());
    } catch (...) {
      scanning_->store(false);
      support::logger::error(kTarget, "Scan pass failed: unknown error");
    }
  }
  restore_metrics();
  // A stop that came during the pass is waiting for this call to end: no
  // threads are started for it to join.
  if (!running_->load()) return;

  detail::SupervisorContext context{LoopContext{config_, state_, running_, scan_requested_, scanning_,
                                                supervisor_heartbeat_, options_.clock, wake_},
                                    scan_loop_heartbeat_,
                                    hotplug_loop_heartbeat_,
                                    read_loop_heartbeat_,
                                    options_.bodies,
                                    options_.supervisor_period,
                                    options_.scan_poll,
                                    full_scan_requested_};
  supervisor_ = std::make_unique<LoopThread>(
      "supervisor", [context = std::move(context)] { detail::supervisor_body(context); });
  support::logger::info(kTarget, "ScaleManager started");
}

void ScaleManager::stop() {
  stop(nullptr);
}

void ScaleManager::stop(const std::function<void()>& progress) {
  if (!running_->load()) return;
  support::logger::info(kTarget, "ScaleManager stopping...");
  if (!running_->exchange(false)) return;
  // Every thread in a pause, and a probe of the first scan pass, sees the cleared flag now.
  wake_->notify();
  // A `start` still in its first scan pass sees the cleared flag and returns soon.
  const std::lock_guard lifecycle(lifecycle_);
  if (auto supervisor = std::move(supervisor_)) {
    // A supervisor that ended by a failure is of no further interest here.
    (void)supervisor->join();
  }
  if (progress) progress();
  save_metrics();
  if (progress) progress();
  auto state = support::lock_or_recover(*state_);
  // Each port closes here unless a worker still holds it.
  state->ports.clear();
  state->scales.clear();
  support::logger::info(kTarget, "ScaleManager stopped");
}

ThreadHeartbeats ScaleManager::heartbeats() const {
  return {scan_loop_heartbeat_->load(), hotplug_loop_heartbeat_->load(), read_loop_heartbeat_->load(),
          supervisor_heartbeat_->load()};
}

}  // namespace serial_core
