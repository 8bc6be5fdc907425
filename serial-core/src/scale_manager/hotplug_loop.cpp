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

// A port whose scale was lost (its settings are kept for a re-attach) and that no
// attach has taken up since. A pinned port is the fixed-scale trigger's.
bool lost_and_unattached(const ScaleManagerState& state, const std::vector<FixedScale>& fixed,
                         const std::string& name) {
  return state.last_known.count(name) != 0 && !detail::any_fixed_matches(fixed, name) &&
         !detail::has_connected_scale(state, name);
}

void cap(std::set<std::string>& set, std::string_view name) {
  if (set.size() <= kSetCap) return;
  support::logger::warn(kScanTarget, "{} exceeded {}, clearing", name, kSetCap);
  set.clear();
}

// What a pass does after letting go of the state lock.
struct PassPlan {
  std::vector<ReattachJob> jobs;
  /// A port another program held, to be looked at with these settings.
  struct Look {
    std::string port;
    SerialConfig config;
  };
  /// Ports waiting for a retry, or pinned and not attached, that another
  /// program held: a scan is asked for only once one of them looks free.
  std::vector<Look> busy_to_look_at;
  /// A trigger fired for a port that was not held (a failed probe, a pinned
  /// port not attached yet).
  bool retry_scan = false;

  /// A trigger fired for these ports: one that another program held is looked
  /// at first (a pinned port with its own settings, which are all it is ever
  /// opened with), any other needs a scan.
  void fired_for(const ScaleManagerState& state, const std::vector<FixedScale>& fixed,
                 const std::vector<std::string>& ports) {
    for (const std::string& port : ports) {
      if (state.busy_ports.count(port) == 0) {
        retry_scan = true;
        continue;
      }
      const auto pin =
          std::find_if(fixed.begin(), fixed.end(), [&](const FixedScale& f) { return f.matches_port(port); });
      busy_to_look_at.push_back({port, pin != fixed.end() ? pin->config : SerialConfig{}});
    }
  }
};

// Everything a pass decides, under one hold of the state lock. Ports
// of retired scales are handed back in `to_close`, to be closed after it.
PassPlan track_under_lock(const LoopContext& context, const std::vector<PortInfo>& port_list,
                          TriggerTimes& triggers, std::vector<SharedPort>& to_close) {
  const detail::PortNames names = detail::port_names_of(port_list);
  const std::vector<std::string>& accepted = names.candidates;
  const std::vector<std::string>& all_names = names.all_names;

  PassPlan plan;
  std::vector<ReattachJob>& jobs = plan.jobs;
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
    // A known port is done with, unless it lost its scale and nothing attached it again: a
    // scan that listed the ports before the loss makes the port known again when it ends,
    // so a replug right after it would otherwise find the port "known" and never come back.
    if (state->known_ports.count(name) != 0 && !lost_and_unattached(*state, fixed, name)) continue;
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
  // A busy port that left: back later and held again, it is news again.
  std::erase_if(state->busy_ports, [&](const std::string& p) {
    return std::find(all_names.begin(), all_names.end(), p) == all_names.end();
  });

  cap(state->ignored_ports, "ignored_ports");
  cap(state->known_ports, "known_ports");

  // Pinned ports that are present but not attached; one held by another program is
  // looked at before a scan is asked for, as a busy retry port is.
  std::vector<std::string> unattached_fixed;
  for (const FixedScale& scale : fixed) {
    const auto actual = std::find_if(all_names.begin(), all_names.end(),
                                     [&](const std::string& name) { return scale.matches_port(name); });
    if (actual == all_names.end()) continue;
    const auto entry = state->scales.find(*actual);
    if (entry != state->scales.end() && detail::is_connected_and_open(*state, *actual, entry->second))
      continue;
    unattached_fixed.push_back(*actual);
  }
  if (!unattached_fixed.empty() && trigger_due(triggers.fixed, now, triggers.spacing)) {
    triggers.fixed = now;
    plan.fired_for(*state, fixed, unattached_fixed);
  }

  // A port attached since it was booked for a retry (a scan may attach it between a hot
  // re-attach's failed open and its booking) is no port to retry: a scan every 30 s for it
  // would find it "already managed" for ever.
  std::erase_if(state->retry_ports,
                [&](const std::string& p) { return detail::has_connected_scale(*state, p); });
  std::vector<std::string> present_retries;
  for (const std::string& port : state->retry_ports) {
    if (std::find(accepted.begin(), accepted.end(), port) != accepted.end()) present_retries.push_back(port);
  }
  if (!present_retries.empty() && trigger_due(triggers.retry, now, triggers.spacing)) {
    triggers.retry = now;
    plan.fired_for(*state, fixed, present_retries);
  }

  if (new_port) context.request_scan();
  return plan;
}

// The ports another program held: still held, the retry is only a Debug line and
// no scan (which would log the same failed open every 30 s for as long as the
// program keeps the port). One that looks free is left to the scan, which looks
// again right before it opens the port and only then says that it is free: the
// other program may have taken it back meanwhile.
bool any_busy_port_free(const LoopContext& context, const std::vector<PassPlan::Look>& looks,
                        std::chrono::seconds spacing) {
  bool free = false;
  for (const PassPlan::Look& look : looks) {
    if (!context.running->load()) return false;
    if (SerialPort::held_elsewhere(look.port, look.config)) {
      support::logger::debug(kScanTarget,
                             "Hot-plug: {} still in use by another program \xE2\x80\x94 next look in {}s",
                             look.port, spacing.count());
      continue;
    }
    support::logger::debug(kScanTarget, "Hot-plug: {} looks free \xE2\x80\x94 asking for a scan", look.port);
    free = true;
  }
  return free;
}

void reattach(const LoopContext& context, const ReattachJob& job) {
  SerialPort port;
  if (auto opened = port.open(job.name, job.config); !opened) {
    support::logger::warn(kScanTarget, "Hot re-attach: open {} failed \xE2\x80\x94 falling back to full scan",
                          job.name);
    // Another program holds it: the scan just requested finds it busy too,
    // so it waits in the retry list until it is free (unless a scan attached
    // it since the open failed).
    // Said by the Warn above: the scan looks at it quietly.
    if (platform::is_port_in_use(opened.error())) {
      (void)detail::book_busy_port(*support::lock_or_recover(*context.state), job.name);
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
  const PassPlan plan = track_under_lock(context, *port_list, triggers, to_close);
  detail::close_ports(to_close);
  for (const ReattachJob& job : plan.jobs) {
    if (!context.running->load()) return;
    reattach(context, job);
  }
  if (any_busy_port_free(context, plan.busy_to_look_at, triggers.spacing) || plan.retry_scan) {
    context.request_scan();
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
