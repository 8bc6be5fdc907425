// The supervisor, the scan loop, and the creation of the loop threads.
#include "manager_threads.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/thread_name.hpp"
#include "scan_pass.hpp"
#include "support/logger.hpp"

namespace serial_core::detail {
namespace {

constexpr std::string_view kTarget = "serial_core::scale_manager";
// A full scan probes afresh a scale whose last this many lines or more all
// failed to parse; a stray bad line of a working scale does not count.
constexpr std::int32_t kRescanParseFailures = 3;

LoopContext loop_context(const SupervisorContext& context, const SharedHeartbeat& heartbeat, bool scanning) {
  LoopContext out{
      context.base.config, context.base.state, context.base.running, context.base.scan_requested, nullptr,
      heartbeat,           context.base.clock, context.base.wake};
  if (scanning) out.scanning = context.base.scanning;
  return out;
}

// Runs a loop's body and logs what it failed with, so that the log tells why
// the supervisor restarts it; the failure then ends the thread, which the
// supervisor reports with its failure marker. (The read loop logs its own.)
template <class Body>
void run_logged(const std::string& name, const Body& body) {
  try {
    body();
  } catch (const std::exception& e) {
    support::logger::error(kTarget, "supervisor: {} failed: {}", name, e.what());
    throw;
  } catch (...) {
    support::logger::error(kTarget, "supervisor: {} failed: unknown error", name);
    throw;
  }
}

}  // namespace

std::unique_ptr<LoopThread> spawn_scan_loop(const SupervisorContext& context) {
  return std::make_unique<LoopThread>(
      "scan_loop",
      [loop = loop_context(context, context.scan_loop_heartbeat, true), pass = context.bodies.scan_pass,
       poll = context.scan_poll, full = context.full_scan_requested] {
        run_logged("scan_loop", [&] { scan_loop_body(loop, pass, poll, full); });
      });
}

std::unique_ptr<LoopThread> spawn_hotplug_loop(const SupervisorContext& context) {
  return std::make_unique<LoopThread>(
      "hotplug_loop",
      [loop = loop_context(context, context.hotplug_loop_heartbeat, false),
       body = context.bodies.hotplug_loop] { run_logged("hotplug_loop", [&] { body(loop); }); });
}

std::unique_ptr<LoopThread> spawn_read_loop(const SupervisorContext& context) {
  return std::make_unique<LoopThread>("read_loop",
                                      [loop = loop_context(context, context.read_loop_heartbeat, false),
                                       body = context.bodies.read_loop] { body(loop); });
}

void supervisor_body(const SupervisorContext& context) {
  using Spawn = std::unique_ptr<LoopThread> (*)(const SupervisorContext&);
  constexpr std::array<Spawn, 3> kSpawn = {&spawn_scan_loop, &spawn_hotplug_loop, &spawn_read_loop};

  std::array<std::unique_ptr<LoopThread>, 3> loops;
  for (std::size_t i = 0; i < loops.size(); ++i) loops[i] = kSpawn[i](context);

  const auto& running = *context.base.running;
  while (running.load()) {
    context.base.beat();
    if (!context.base.sleep_while_running(context.period)) break;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      if (!loops[i]->finished()) continue;
      const std::string name = loops[i]->name();
      const std::string end = loops[i]->join();
      support::logger::error(kTarget, "supervisor: {} thread died: {}", name, end);
      support::logger::warn(kTarget, "supervisor: restarting {}", name);
      loops[i] = kSpawn[i](context);
    }
  }
  // Their ends are of no interest any more.
  for (auto& loop : loops) (void)loop->join();
}

void scan_loop_body(const LoopContext& context, const ScanPass& scan_pass, std::chrono::milliseconds poll,
                    const SharedFlag& full_scan_requested) {
  const auto& running = *context.running;
  auto& requested = *context.scan_requested;
  if (!running.load()) return;
  for (;;) {
    context.beat();
    if (running.load() && !requested.load()) {
      // A request or a stop notifies the wake; the bound only keeps the heartbeat going.
      if (context.wake) {
        (void)context.wake->wait_for(poll, [&] { return !running.load() || requested.load(); });
      } else {
        std::this_thread::sleep_for(poll);
      }
      continue;
    }
    if (!running.load()) return;
    // Cleared before the pass: requests raised while it runs lead to one more pass.
    requested.store(false);
    if (full_scan_requested && full_scan_requested->exchange(false)) {
      clear_for_full_scan(context);
    }
    try {
      scan_pass(context.config, context.state, context.scanning, context.running);
    } catch (...) {
      // The pass did not get to its end, where the flag is cleared.
      if (context.scanning) context.scanning->store(false);
      throw;
    }
    if (!running.load()) return;
  }
}

void clear_for_full_scan(const LoopContext& context) {
  // A scale whose latest lines all failed to parse is no scale "already
  // managed": it is let go so that the pass probes its port afresh.
  std::vector<std::pair<std::string, std::int32_t>> reprobed;
  std::vector<SharedPort> released;
  {
    auto state = support::lock_or_recover(*context.state);
    state->ignored_ports.clear();
    state->cache.clear_blacklist();
    // Someone asked: a port another program still holds is told at Info again.
    state->busy_ports.clear();
    for (const auto& [port, scale] : state->scales) {
      if (scale.status == "connected" && scale.consecutive_parse_fail_count >= kRescanParseFailures &&
          !any_fixed_matches(state->fixed_scales, port))
        reprobed.emplace_back(port, scale.consecutive_parse_fail_count);
    }
    for (const auto& entry : reprobed) released.push_back(release_for_reprobe(*state, entry.first));
  }
  support::logger::info(kTarget, "Full scan requested (ignored ports and blacklist cleared)");
  for (const auto& [port, failures] : reprobed) {
    support::logger::warn(kTarget, "Full scan: probing {} afresh ({} lines in a row failed to parse)", port,
                          failures);
  }
  // Closed before the pass, which would otherwise find the ports in use.
  close_ports(released);
}

ProgressTicker::ProgressTicker(std::function<void()> progress) {
  if (!progress) return;
  thread_ = std::thread([this, progress = std::move(progress)] {
    platform::set_current_thread_name("start_progress");
    std::unique_lock lock(mutex_);
    while (!done_changed_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) {
      lock.unlock();
      progress();
      lock.lock();
    }
  });
}

ProgressTicker::~ProgressTicker() {
  {
    const std::lock_guard lock(mutex_);
    done_ = true;
  }
  done_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace serial_core::detail

namespace serial_core {

bool LoopContext::sleep_while_running(std::chrono::milliseconds duration) const {
  return detail::sleep_while_running(running, wake, duration);
}

void LoopContext::request_scan() const {
  scan_requested->store(true);
  if (wake) wake->notify();
}

}  // namespace serial_core
