// Attaching and retiring scales: the steps that the scan pass and the hot-plug
// tracking share.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "scan_pass.hpp"
#include "support/logger.hpp"

namespace serial_core::detail {
namespace {

// What the metrics file keeps of a port (the four counters and the samples), and
// the minute of outcomes the samples feed, so the rates go on across a replug.
void carry_metrics(ManagedScale& to, const ManagedScale& from) {
  to.read_ok_count = from.read_ok_count;
  to.read_empty_count = from.read_empty_count;
  to.read_parse_fail_count = from.read_parse_fail_count;
  to.reopen_fail_count = from.reopen_fail_count;
  to.samples = from.samples;
  to.sample_index = from.sample_index;
  to.rate_window = from.rate_window;
}

}  // namespace

SharedPort attach_scale(ScaleManagerState& state, const AttachSpec& spec,
                        std::optional<SerialPort> open_port) {
  const auto now = std::chrono::system_clock::now();
  ManagedScale scale;
  scale.port = spec.port;
  scale.config = spec.config;
  scale.driver_id = spec.driver_id;
  scale.status = "connected";
  if (spec.reading) scale.last_reading = *spec.reading;
  scale.last_raw_timestamp = now;
  scale.weight_timestamp = now;
  scale.format = spec.format;
  // A flaky port's history is what shows it flaky: a replug or a new
  // detection of the same port goes on counting, as does a port whose
  // figures were restored before it attached.
  if (const auto earlier = state.scales.find(spec.port); earlier != state.scales.end()) {
    carry_metrics(scale, earlier->second);
  } else if (const auto kept = state.unattached_metrics.find(spec.port);
             kept != state.unattached_metrics.end()) {
    carry_metrics(scale, kept->second);
  }
  state.unattached_metrics.erase(spec.port);
  scale.attach_generation = ++state.attach_generation;
  state.scales[spec.port] = std::move(scale);

  // Attached by whatever path: no longer a port to retry, a busy one or a lost one.
  state.retry_ports.erase(spec.port);
  state.busy_ports.erase(spec.port);
  state.last_known.erase(spec.port);

  SharedPort old;
  if (open_port) {
    auto& slot = state.ports[spec.port];
    old = std::move(slot);
    slot = std::make_shared<support::PoisonMutex<SerialPort>>(std::move(*open_port));
  }
  // An idle read loop waits for this rather than looking for new scales.
  if (state.wake) state.wake->notify();
  return old;
}

bool is_connected_and_open(ScaleManagerState& state, const std::string& port, const ManagedScale& scale) {
  if (scale.status != "connected") return false;
  const auto handle = state.ports.find(port);
  if (handle == state.ports.end() || !handle->second) return false;
  // Never the port lock here: a read holds it for up to half a second, and
  // the state lock would be held all that time.
  return handle->second->unguarded().open_flag();
}

PortNames port_names_of(const std::vector<PortInfo>& port_list) {
  PortNames names;
  for (const PortInfo& info : port_list) {
    names.all_names.push_back(info.port_name);
    if (info.is_candidate) names.candidates.push_back(info.port_name);
  }
  return names;
}

bool any_fixed_matches(const std::vector<FixedScale>& fixed, const std::string& name) {
  return std::any_of(fixed.begin(), fixed.end(), [&](const FixedScale& f) { return f.matches_port(name); });
}

bool is_vanished_scale(const std::vector<FixedScale>& fixed, const std::vector<std::string>& all_names,
                       const std::vector<std::string>& candidates, const std::string& port,
                       const ManagedScale& scale) {
  if (scale.status != "connected") return false;
  const auto& reference = any_fixed_matches(fixed, port) ? all_names : candidates;
  return std::find(reference.begin(), reference.end(), port) == reference.end();
}

SharedPort retire_scale(ScaleManagerState& state, const std::string& port) {
  const auto entry = state.scales.find(port);
  if (entry != state.scales.end()) {
    state.last_known[port] =
        LastKnownConfig{entry->second.config, entry->second.driver_id, std::chrono::steady_clock::now()};
    entry->second.status = "disconnected";
  }
  SharedPort handle;
  if (const auto found = state.ports.find(port); found != state.ports.end()) {
    handle = std::move(found->second);
    state.ports.erase(found);
  }
  return handle;
}

SharedPort release_for_reprobe(ScaleManagerState& state, const std::string& port) {
  SharedPort handle = retire_scale(state, port);
  state.last_known.erase(port);
  state.ignored_ports.erase(port);
  return handle;
}

bool has_connected_scale(const ScaleManagerState& state, const std::string& port) {
  const auto scale = state.scales.find(port);
  return scale != state.scales.end() && scale->second.status == "connected";
}

void book_retry(ScaleManagerState& state, const std::string& port) {
  if (!has_connected_scale(state, port)) state.retry_ports.insert(port);
}

bool book_busy_port(ScaleManagerState& state, const std::string& port) {
  if (has_connected_scale(state, port)) return false;
  state.retry_ports.insert(port);
  return state.busy_ports.insert(port).second;
}

void drop_disconnected(ScaleManagerState& state) {
  for (auto entry = state.scales.begin(); entry != state.scales.end();) {
    if (entry->second.status != "disconnected") {
      ++entry;
      continue;
    }
    state.unattached_metrics.insert_or_assign(entry->first, std::move(entry->second));
    entry = state.scales.erase(entry);
  }
}

bool sleep_while_running(const SharedFlag& running, const support::SharedWake& wake,
                         std::chrono::milliseconds duration) {
  if (wake) return !wake->wait_for(duration, [&] { return !running->load(); });
  constexpr std::chrono::milliseconds kSlice{50};
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (!running->load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kSlice));
  }
}

void close_ports(std::vector<SharedPort>& handles) {
  for (auto& handle : handles) {
    if (!handle) continue;
    support::lock_or_recover(*handle)->close();
    handle.reset();
  }
  handles.clear();
}

}  // namespace serial_core::detail
