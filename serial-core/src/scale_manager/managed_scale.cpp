// The read-outcome ring of an attached scale and its per-second window of the last minute.
#include "serial_core/scale_manager/managed_scale.hpp"

#include <algorithm>

namespace serial_core {

void ReadRateWindow::add(std::uint64_t timestamp_ms, bool ok) {
  const std::uint64_t second = timestamp_ms / 1000;
  if (second > latest_) {
    latest_ = second;
  } else if (latest_ - second >= kSeconds) {
    // The wall clock went back further than the window reaches: what is kept belongs to
    // a time that will not come round again for a while, and would hide the new outcomes.
    seconds_ = {};
    latest_ = second;
  }
  Second& slot = seconds_[second % kSeconds];
  // Within the window a slot can only hold an older second than this one: start it afresh.
  if (slot.second != second) slot = Second{second, 0, 0};
  ++slot.outcomes;
  if (!ok) ++slot.failures;
}

ReadRateWindow::Counts ReadRateWindow::since(std::uint64_t from_ms) const {
  // The first whole second that begins at or after `from_ms`.
  const std::uint64_t first = from_ms / 1000 + (from_ms % 1000 != 0 ? 1 : 0);
  Counts counts;
  for (const Second& slot : seconds_) {
    if (slot.outcomes == 0 || slot.second < first) continue;
    counts.outcomes += slot.outcomes;
    counts.failures += slot.failures;
  }
  return counts;
}

ReadRateWindow ReadRateWindow::from_samples(const std::vector<ReadSample>& samples) {
  // A wrapped ring starts with newer outcomes than it ends with.
  std::vector<ReadSample> ordered = samples;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const ReadSample& a, const ReadSample& b) { return a.timestamp < b.timestamp; });
  ReadRateWindow window;
  for (const ReadSample& sample : ordered) window.add(sample.timestamp, sample.ok);
  return window;
}

void ManagedScale::push_sample(ReadSample sample) {
  if (samples.size() < kSampleRing) {
    samples.push_back(sample);
  } else {
    // A restored ring may carry an index from elsewhere; keep it in range.
    samples[sample_index % kSampleRing] = sample;
  }
  sample_index = (sample_index + 1) % kSampleRing;
  rate_window.add(sample.timestamp, sample.ok);
}

}  // namespace serial_core
