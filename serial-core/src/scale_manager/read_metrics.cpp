// The read metrics file: building and reading its JSON, writing and reading the file.
#include "serial_core/scale_manager/read_metrics.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/file_io.hpp"
#include "platform/text.hpp"
#include "support/lock_or_recover.hpp"
#include "support/logger.hpp"

namespace serial_core {
namespace {

constexpr std::string_view kTarget = "serial_core::scale_manager";

// A counter of the file: a signed 64-bit integer when it is one (fractions and
// values of 2^63 or more are not), 0 otherwise; its low 32 bits are kept.
std::int32_t counter_from_json(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  std::int64_t value = 0;
  if (it->is_number_unsigned()) {
    const auto raw = it->get<std::uint64_t>();
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    value = static_cast<std::int64_t>(raw);
  } else if (it->is_number_integer()) {
    value = it->get<std::int64_t>();
  } else {
    return 0;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

std::uint64_t timestamp_from_json(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto raw = value.get<std::int64_t>();
    return raw < 0 ? 0 : static_cast<std::uint64_t>(raw);
  }
  return 0;
}

}  // namespace

std::string metrics_default_path() {
  return platform::resolve_default_path("C:\\ProgramData\\ZeltoCOMService\\scale_metrics.json");
}

nlohmann::json samples_to_json(const std::vector<ReadSample>& samples) {
  auto out = nlohmann::json::array();
  for (const auto& sample : samples) out.push_back(nlohmann::json::array({sample.timestamp, sample.ok}));
  return out;
}

SampleRing samples_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return {};
  ManagedScale ring;
  for (const auto& element : value) {
    if (!element.is_array() || element.size() != 2) continue;
    const auto& ok = element[1];
    ring.push_sample(ReadSample{timestamp_from_json(element[0]), ok.is_boolean() && ok.get<bool>()});
  }
  return {std::move(ring.samples), ring.sample_index};
}

nlohmann::json metrics_to_json(const std::map<std::string, ManagedScale>& scales,
                               std::chrono::system_clock::time_point now) {
  auto ports = nlohmann::json::object();
  for (const auto& [port, scale] : scales) {
    ports[port] = nlohmann::json{{"read_empty_count", scale.read_empty_count},
                                 {"read_ok_count", scale.read_ok_count},
                                 {"read_parse_fail_count", scale.read_parse_fail_count},
                                 {"reopen_fail_count", scale.reopen_fail_count},
                                 {"samples", samples_to_json(scale.samples)}};
  }
  const auto saved_at =
      fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(now)));
  return nlohmann::json{{"saved_at", saved_at}, {"scales", std::move(ports)}};
}

namespace {

// The metrics of one port of the file into `scale`.
void read_port_metrics(ManagedScale& scale, const nlohmann::json& metrics) {
  // A member that is not an object has none of the keys: everything reads as 0.
  const auto& object = metrics.is_object() ? metrics : nlohmann::json::object();
  scale.read_ok_count = counter_from_json(object, "read_ok_count");
  scale.read_empty_count = counter_from_json(object, "read_empty_count");
  scale.read_parse_fail_count = counter_from_json(object, "read_parse_fail_count");
  scale.reopen_fail_count = counter_from_json(object, "reopen_fail_count");
  if (const auto samples = object.find("samples"); samples != object.end()) {
    auto ring = samples_from_json(*samples);
    scale.samples = std::move(ring.samples);
    scale.sample_index = ring.sample_index;
    // The file holds only the ring: after a quick restart its outcomes of the last
    // minute are all that is known of it.
    scale.rate_window = ReadRateWindow::from_samples(scale.samples);
  }
}

}  // namespace

void apply_metrics(ScaleManagerState& state, const nlohmann::json& root) {
  const auto scales = root.find("scales");
  if (scales == root.end() || !scales->is_object()) return;
  // The generic object keeps its members sorted by port name.
  for (const auto& [port, metrics] : scales->items()) {
    const auto it = state.scales.find(port);
    if (it == state.scales.end()) {
      // Not attached now: kept for the file until the port is attached again.
      read_port_metrics(state.unattached_metrics[port], metrics);
      continue;
    }
    read_port_metrics(it->second, metrics);
    support::logger::info(kTarget, "Loaded persisted metrics for {}", port);
  }
}

void save_metrics_file(StateMutex& state, const std::string& path,
                       std::chrono::system_clock::time_point now) {
  nlohmann::json root;
  {
    const auto guard = support::lock_or_recover(state);
    // An attached port's own counters replace what was kept of it.
    std::erase_if(guard->unattached_metrics,
                  [&](const auto& kept) { return guard->scales.contains(kept.first); });
    if (guard->unattached_metrics.empty()) {
      root = metrics_to_json(guard->scales, now);
    } else {
      auto all = guard->unattached_metrics;
      for (const auto& [port, scale] : guard->scales) all.insert_or_assign(port, scale);
      root = metrics_to_json(all, now);
    }
  }
  // A missing folder would fail every save; a failure to make it shows up as
  // the write's error below.
  if (const auto folder = platform::utf8_path(path).parent_path(); !folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
  }
  // Port names come from the system and may hold invalid UTF-8.
  const std::string text = root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // Replaced in one step: a crash or power loss mid-save leaves the previous
  // counters, never a torn file.
  if (auto status = platform::write_file_atomically(path, text); !status) {
    support::logger::warn(kTarget, "Failed to save metrics: {}", status.error().error.message);
    return;
  }
  support::logger::debug(kTarget, "Metrics saved to {}", path);
}

void save_state_metrics(StateMutex& state, std::chrono::system_clock::time_point now) {
  std::string path;
  {
    const auto guard = support::lock_or_recover(state);
    path = guard->metrics_path;
  }
  save_metrics_file(state, path.empty() ? metrics_default_path() : path, now);
}

void restore_metrics_file(StateMutex& state, const std::string& path, const std::string& fallback_path) {
  std::string text;
  if (!platform::read_file(path, text) && !platform::read_file(fallback_path, text)) return;
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Not only syntax errors: a number beyond the range of a double is
    // refused with an exception of another kind.
    support::logger::warn(kTarget, "Failed to parse scale_metrics.json: {}", e.what());
    return;
  }
  if (!root.is_object()) return;
  const auto guard = support::lock_or_recover(state);
  apply_metrics(*guard, root);
}

}  // namespace serial_core
