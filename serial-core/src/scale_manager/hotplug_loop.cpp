// The hot-plug tracking thread: ports that appear, vanish and come back
// between scan passes; returning ports re-attached with their last settings.
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/serial_device.hpp"
#include "scan_pass.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"
#include "serial_core/serial/port_enumeration.hpp"
#include "support/logger.hpp"

namespace serial_core {
namespace {

using detail::kScanTarget;
using SteadyClock = std::chrono::steady_clock;

// Lost settings are kept this many whole seconds.
constexpr std::int64_t kLastKnownSeconds = 300;
// Sets of port names above this size are emptied.
constexpr std::size_t kSetCap = 100;
// The pause between passes never drops below this, whatever the setting: a
// pass enumerates the ports and takes the state lock, and back-to-back passes
// would keep a core busy for nothing.
constexpr std::chrono::seconds kMinimumInterval{1};

std::int64_t whole_seconds_since(SteadyClock::time_point since, SteadyClock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

// Whether a trigger last fired at `last` may fire again now: each fires at
// most once per `spacing` (in whole seconds).
bool trigger_due(const std::optional<SteadyClock::time_point>& last, SteadyClock::time_point now,
                 std::chrono::seconds spacing) {
  return !last || whole_seconds_since(*last, now) >= spacing.count();
}

struct ReattachJob {
  std::string name;
  SerialConfig config;
  std::string driver_id;
};

// Remembered from pass to pass by one run of the thread.
struct TriggerTimes {
  std::optional<SteadyClock::time_point> fixed;
  std::optional<SteadyClock::time_point> retry;
  std::chrono::seconds spacing{30};
};

void cap(std::set<std::string>& set, std::string_view name) {
  if (set.size() <= kSetCap) return;
  support::logger::warn(kScanTarget, "{} exceeded {}, clearing", name, kSetCap);
  set.clear();
}

// Everything a pass decides, under one hold of the state lock. Ports
// of retired scales are handed back in `to_close`, to be closed after it.
std::vector<ReattachJob> track_under_lock(const LoopContext& context, const std::vector<PortInfo>& port_list,
                                          TriggerTimes& triggers, std::vector<SharedPort>& to_close) {
  const detail::PortNames names = detail::port_names_of(port_list);
  const std::vector<std::string>& accepted = names.candidates;
  const std::vector<std::string>& all_names = names.all_names;

  std::vector<ReattachJob> jobs;
  auto state = support::lock_or_recover(*context.state);
  // The ports are being watched: the health report measures this against the interval.
  state->last_port_listing = context.clock();
  const std::vector<FixedScale> fixed = state->fixed_scales;
  const auto now = SteadyClock::now();

  std::vector<std::string> vanished;
  for (const auto& [port, scale] : state->scales) {
    if (detail::is_vanished_scale(fixed, all_names, accepted, port, scale)) vanished.push_back(port);
  }
  for (const std::string& port : vanished) {
    support::logger::warn(kScanTarget, "Hot-plug: {} disconnected", port);
    to_close.push_back(detail::retire_scale(*state, port));
  }

  std::erase_if(state->last_known, [&](const auto& entry) {
    return whole_seconds_since(entry.second.since, now) >= kLastKnownSeconds;
  });

  bool new_port = false;
  for (const std::string& name : accepted) {
    if (state->known_ports.count(name) != 0) continue;
    state->known_ports.insert(name);
    state->ignored_ports.erase(name);
    state->cache.failures.erase(name);
    if (detail::any_fixed_matches(fixed, name)) {
      new_port = true;
      support::logger::info(kScanTarget, "Hot-plug: new port detected {}", name);
    } else if (const auto lost = state->last_known.find(name); lost != state->last_known.end()) {
      jobs.push_back({name, lost->second.config, lost->second.driver_id});
      state->last_known.erase(lost);
      support::logger::info(kScanTarget,
                            "Hot-plug: {} reappeared \xE2\x80\x94 re-attaching with last-known config", name);
    } else {
      new_port = true;
      support::logger::info(kScanTarget, "Hot-plug: new port detected {}", name);
    }
  }

  std::vector<std::string> gone;
  for (const std::string& name : state->known_ports) {
    if (std::find(accepted.begin(), accepted.end(), name) == accepted.end()) gone.push_back(name);
  }
  for (const std::string& name : gone) {
    state->ignored_ports.erase(name);
    state->known_ports.erase(name);
  }

  cap(state->ignored_ports, "ignored_ports");
  cap(state->known_ports, "known_ports");

  for (const FixedScale& scale : fixed) {
    const auto actual = std::find_if(all_names.begin(), all_names.end(),
                                     [&](const std::string& name) { return scale.matches_port(name); });
    if (actual == all_names.end()) continue;
    const auto entry = state->scales.find(*actual);
    if (entry != state->scales.end() && detail::is_connected_and_open(*state, *actual, entry->second))
      continue;
    if (trigger_due(triggers.fixed, now, triggers.spacing)) {
      triggers.fixed = now;
      context.request_scan();
    }
    break;
  }

  const auto retry = std::find_if(
      state->retry_ports.begin(), state->retry_ports.end(),
      [&](const std::string& p) { return std::find(accepted.begin(), accepted.end(), p) != accepted.end(); });
  if (retry != state->retry_ports.end() && trigger_due(triggers.retry, now, triggers.spacing)) {
    triggers.retry = now;
    context.request_scan();
  }

  if (new_port) context.request_scan();
  return jobs;
}

void reattach(const LoopContext& context, const ReattachJob& job) {
  SerialPort port;
  if (auto opened = port.open(job.name, job.config); !opened) {
    support::logger::warn(kScanTarget, "Hot re-attach: open {} failed \xE2\x80\x94 falling back to full scan",
                          job.name);
    // Another program holds it: the scan just requested finds it busy too,
    // so it waits in the retry list until it is free.
    if (platform::is_port_in_use(opened.error())) {
      support::lock_or_recover(*context.state)->retry_ports.insert(job.name);
    }
    context.request_scan();
    return;
  }
  port.purge();
  support::logger::info(kScanTarget,
                        "Hot re-attach: {} reopened (baud={}) driver={} \xE2\x80\x94 probe skipped", job.name,
                        job.config.baud_rate, job.driver_id);
  std::vector<SharedPort> old;
  {
    auto state = support::lock_or_recover(*context.state);
    old.push_back(detail::attach_scale(
        *state, detail::AttachSpec{job.name, job.config, job.driver_id, std::nullopt, ScaleFormat::Unknown},
        std::move(port)));
  }
  detail::close_ports(old);
}

void hotplug_pass(const LoopContext& context, TriggerTimes& triggers) {
  const auto port_list = try_list_ports(context.config.allow_test_devices);
  if (!port_list) {
    // Not an empty machine: the attached scales are left as they are.
    support::logger::warn(kScanTarget,
                          "Hot-plug: the COM port list could not be read \xE2\x80\x94 pass skipped");
    return;
  }
  std::vector<SharedPort> to_close;
  const std::vector<ReattachJob> jobs = track_under_lock(context, *port_list, triggers, to_close);
  detail::close_ports(to_close);
  for (const ReattachJob& job : jobs) {
    if (!context.running->load()) return;
    reattach(context, job);
  }
}

}  // namespace

void hotplug_loop_body(const LoopContext& context) {
  hotplug_loop_body(context, HotplugOptions{});
}

void hotplug_loop_body(const LoopContext& context, const HotplugOptions& options) {
  TriggerTimes triggers;
  triggers.spacing = options.trigger_spacing;
  const auto interval =
      std::max<std::chrono::milliseconds>(context.config.hotplug_interval(), kMinimumInterval);
  while (context.running->load()) {
    context.beat();
    if (!context.sleep_while_running(interval)) return;
    hotplug_pass(context, triggers);
  }
}

}  // namespace serial_core
