// The scan pass up to the probing: the snapshot, the enumeration and the
// candidates, the CH340/CH341 pins from the cache, and the fixed scales.
#include <algorithm>
#include <utility>

#include "platform/serial_device.hpp"
#include "scan_pass.hpp"
#include "serial_core/config/config_persist.hpp"
#include "serial_core/serial/port_enumeration.hpp"
#include "serial_core/serial/port_filter.hpp"
#include "support/logger.hpp"
#include "support/unicode_upper.hpp"

namespace serial_core::detail {
namespace {

constexpr std::string_view kTarget = kScanTarget;

// Development boards that reset when their port opens: they get a settle time.
constexpr std::string_view kSettleVids[] = {"VID_2341", "VID_1B4F", "VID_2E8A", "VID_0483"};

// The log target for this file's messages is shared with the rest of the scan pass and the
// hot-plug tracking.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The size test is only a shortcut: ascii_upper never changes a length, so strings of unequal size
// can never be equal, and neither copy is made. For example, "com5" and "COM5" both become "COM5"
// and match.
bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ascii_upper(a) == ascii_upper(b);
}

// For example, name "COM3", friendly name "USB Serial" and hardware id "X" give "USB Serial (COM3)
// [X]". With no friendly name it gives "COM3 [X]". With neither it gives plain "COM3".
std::string port_label(const PortInfo& info) {
  std::string label = info.friendly_name.empty() ? info.port_name
                                                 : fmt::format("{} ({})", info.friendly_name, info.port_name);
  if (!info.hardware_id.empty()) label = fmt::format("{} [{}]", label, info.hardware_id);
  return label;
}

}  // namespace

// Labels come from this pass's enumeration, so a port that was not listed gets kDeviceUnknown.
std::string ScanWork::label(const std::string& port) const {
  const auto found = labels.find(port);
  return found == labels.end() ? std::string(kDeviceUnknown) : found->second;
}

// Every field is copied under one lock hold, so the later phases can enumerate and probe without
// the state lock. The generation is read before the port list is taken, so any attach that happens
// meanwhile carries a higher one.
void take_snapshot(ScanWork& work) {
  auto state = support::lock_or_recover(*work.state);
  work.generation = state->attach_generation;
  for (const auto& [port, scale] : state->scales) {
    // A "connected" scale whose handle is missing or closed is left out of `managed`.
    if (is_connected_and_open(*state, port, scale)) work.managed.push_back(port);
  }
  work.blacklist = state->cache.blacklisted_ports();
  for (const CachedScale& cached : state->cache.sorted_scales()) work.cached.emplace(cached.port, cached);
  work.ignored = state->ignored_ports;
  work.busy = state->busy_ports;
  work.wake = state->wake;
  work.progress = state->scan_progress;
}

// There are three walks over the one list. Names and labels are stored for every port first, so
// label() also covers non-candidates. The candidates come second, and the CH34x marks come last.
bool enumerate_and_select(ScanWork& work) {
  auto listed = try_list_ports(work.config.allow_test_devices);
  // Returning before anything is filled lets the caller abort the pass, so a failed listing is not
  // taken for a machine with no ports.
  if (!listed) return false;
  work.port_list = std::move(*listed);
  for (const PortInfo& info : work.port_list) {
    work.all_names.push_back(info.port_name);
    work.labels[info.port_name] = port_label(info);
  }

  for (const PortInfo& info : work.port_list) {
    if (!info.is_candidate) {
      support::logger::info(kTarget, "Scan skipping {} ({}: {})", info.port_name, info.exclusion_reason,
                            info.friendly_name);
      continue;
    }
    if (work.config.allow_test_devices) {
      // The id is upper-cased so that an id written in lower case still contains one of the
      // upper-case markers in kSettleVids.
      const std::string hardware_id = support::to_upper_full(info.hardware_id);
      const bool board =
          std::any_of(std::begin(kSettleVids), std::end(kSettleVids),
                      [&](std::string_view vid) { return hardware_id.find(vid) != std::string::npos; });
      if (board) work.settle.insert(info.port_name);
    }
    if (!info.friendly_name.empty()) {
      support::logger::debug(kTarget, "Scan candidate: {} ({})", info.port_name, info.friendly_name);
    }
    work.candidates.push_back(info.port_name);
  }

  for (const PortInfo& info : work.port_list) {
    // Every listed port is checked, not only the candidates, so a non-candidate CH34x port can
    // still be pinned.
    if (is_ch34x(info)) work.ch34x.insert(info.port_name);
  }
  return true;
}

void pre_pin_ch34x(ScanWork& work) {
  if (!work.config.auto_fix_ch34x || work.ch34x.empty()) return;
  std::optional<std::vector<FixedScale>> pins;
  {
    // The pins are appended under the state lock, and `pins` keeps a copy of the list as it stands
    // after the last one. The file is written only after the lock is let go.
    auto state = support::lock_or_recover(*work.state);
    for (const std::string& name : work.ch34x) {
      if (any_fixed_matches(state->fixed_scales, name)) continue;
      // Cache keys are compared while ignoring ASCII case, and the pin takes the listed spelling
      // of the name.
      const auto cached = std::find_if(work.cached.begin(), work.cached.end(), [&](const auto& entry) {
        return equal_ignoring_ascii_case(entry.first, name);
      });
      if (cached == work.cached.end()) continue;
      const CachedScale& settings = cached->second;
      support::logger::warn(
          kTarget,
          "Auto-detected CH340/CH341 on {} with cached config (baud={}) \xE2\x80\x94 pinning port "
          "persistently (fixed_scales) to prevent CH341S64.SYS BSOD",
          name, settings.config.baud_rate);
      FixedScale pin;
      pin.port = name;
      pin.config = settings.config;
      // The driver that recognised the scale reads it; files from before the
      // cache kept it hold CAS scales.
      pin.driver_id = settings.driver_id.empty() ? "cas.legacy" : settings.driver_id;
      state->fixed_scales.push_back(std::move(pin));
      pins = state->fixed_scales;
    }
  }
  if (pins) persist_pins(work.config, *pins);
}

// The first lock hold takes the fixed list, which the previous phase may have grown. The second
// picks the jobs. Every open then runs without the state lock.
void attach_fixed_scales(ScanWork& work) {
  {
    auto state = support::lock_or_recover(*work.state);
    work.fixed = state->fixed_scales;
  }
  struct OpenJob {
    std::string name;
    FixedScale scale;
  };
  std::vector<OpenJob> jobs;
  {
    auto state = support::lock_or_recover(*work.state);
    for (const FixedScale& fixed : work.fixed) {
      // The job keeps the enumerated name, not `fixed.port`, so the scale is stored under the
      // listed spelling.
      const auto actual = std::find_if(work.all_names.begin(), work.all_names.end(),
                                       [&](const std::string& name) { return fixed.matches_port(name); });
      if (actual == work.all_names.end()) {
        support::logger::debug(
            kTarget, "Fixed scale {}: port not present \xE2\x80\x94 will attach when it appears", fixed.port);
        continue;
      }
      const auto scale = state->scales.find(*actual);
      // A scale that is connected but whose port is closed is opened again.
      if (scale != state->scales.end() && is_connected_and_open(*state, *actual, scale->second)) continue;
      jobs.push_back({*actual, fixed});
    }
  }
  for (const OpenJob& job : jobs) {
    // Checked between opens, so a stop does not wait for the remaining ports.
    if (!work.keep_running()) return;
    const SerialConfig& settings = job.scale.config;
    // Held by another program when an earlier pass said so: its one open is also the
    // look, and only a Debug line while the port stays held.
    const bool known_busy = work.busy.count(job.name) != 0;
    SerialPort port;
    if (auto opened = port.open(job.name, settings,
                                known_busy ? support::logger::Level::Debug : support::logger::Level::Info);
        !opened) {
      // Still held by the other program: `busy_ports` already has the port, so nothing changes and
      // only a Debug line is written.
      if (known_busy && platform::is_port_in_use(opened.error())) {
        support::logger::debug(kTarget, "Fixed scale {}: still in use by another program", job.name);
        continue;
      }
      bool first = true;
      // Any other failure warns. An in-use failure warns only when the insert is new, which gives
      // one warning per period in which the port stays held.
      if (platform::is_port_in_use(opened.error())) {
        first = support::lock_or_recover(*work.state)->busy_ports.insert(job.name).second;
      }
      support::logger::log(first ? support::logger::Level::Warn : support::logger::Level::Debug, kTarget,
                           "Fixed scale {}: open failed \xE2\x80\x94 will retry (single open, no probing)",
                           job.name);
      continue;
    }
    if (known_busy) {
      support::logger::info(kTarget, "Fixed scale {}: no longer in use by another program", job.name);
    }
    port.purge();
    support::logger::info(
        kTarget, "Fixed scale {}: opened persistently (baud={}, {}{}{}) driver={} \xE2\x80\x94 {}", job.name,
        settings.baud_rate, static_cast<unsigned>(settings.data_bits.number()), settings.parity.text(),
        settings.stop_bits.text(), job.scale.driver_id, work.label(job.name));
    SharedPort old;
    {
      auto state = support::lock_or_recover(*work.state);
      // There was no probe, so the attach carries no reading and the format is Unknown. The handle
      // of any earlier entry comes back in `old`.
      old = attach_scale(
          *state, AttachSpec{job.name, settings, job.scale.driver_id, std::nullopt, ScaleFormat::Unknown},
          std::move(port));
    }
    // The old handle is closed only after the state lock has been let go, as attach_scale
    // requires. A null handle is skipped.
    std::vector<SharedPort> stale{std::move(old)};
    close_ports(stale);
  }
}

void persist_pins(const Config& config, const std::vector<FixedScale>& pins) {
  // Without a config path, the pins exist only in the state's fixed_scales for this run.
  if (!config.config_path) {
    support::logger::debug(kTarget, "auto_fix_ch34x: no config path \xE2\x80\x94 pin is in-memory only");
    return;
  }
  // A failed rewrite logs itself and leaves the pin in memory for this run.
  (void)persist_fixed_scales(config, pins);
}

}  // namespace serial_core::detail
