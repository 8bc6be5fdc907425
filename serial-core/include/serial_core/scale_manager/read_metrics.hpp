// The read metrics file scale_metrics.json: its JSON form, its save and its restore.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "serial_core/scale_manager/managed_scale.hpp"
#include "serial_core/scale_manager/scale_manager_state.hpp"

namespace serial_core {

/// Where the metrics are written, and read first: the service's data folder.
[[nodiscard]] std::string metrics_default_path();

/// A ring of read outcomes with its next slot, as `ManagedScale` holds it.
struct SampleRing {
  std::vector<ReadSample> samples;
  std::size_t sample_index = 0;
};

/// The ring in storage order (slot 0 first), each sample as [timestamp, ok].
[[nodiscard]] nlohmann::json samples_to_json(const std::vector<ReadSample>& samples);

/// The ring rebuilt from a JSON value: non-arrays give an empty ring; elements
/// that are not two-value arrays are skipped; odd values read as 0 / false.
/// The samples go in by the ring rule, so only the last 120 remain.
[[nodiscard]] SampleRing samples_from_json(const nlohmann::json& value);

/// The file's root object for `scales` at the time `now`.
[[nodiscard]] nlohmann::json metrics_to_json(const std::map<std::string, ManagedScale>& scales,
                                             std::chrono::system_clock::time_point now);

/// Puts the metrics of the file's root object into the scales present in
/// `state` and logs each port restored; the metrics of other ports go to
/// `state.unattached_metrics`, so that saves keep them in the file.
void apply_metrics(ScaleManagerState& state, const nlohmann::json& root);

/// Saves the metrics of every scale, and those kept of unattached ports, to
/// `path`: the values are built under the state lock, the file is written
/// after it is released, to a temporary file that is flushed and then renamed
/// over the old one. Failures are logged.
/// Thread safety: any thread, but two saves to one path must not overlap.
void save_metrics_file(StateMutex& state, const std::string& path, std::chrono::system_clock::time_point now);

/// `save_metrics_file` to the state's `metrics_path` (the data folder's when empty).
void save_state_metrics(StateMutex& state, std::chrono::system_clock::time_point now);

/// Restores the metrics from `path`, or from `fallback_path` when `path`
/// cannot be read; silent when neither can, a warning for an unparsable text.
void restore_metrics_file(StateMutex& state, const std::string& path, const std::string& fallback_path);

}  // namespace serial_core
