// The read-outcome ring of an attached scale.
#include "serial_core/scale_manager/managed_scale.hpp"

namespace serial_core {

void ManagedScale::push_sample(ReadSample sample) {
  if (samples.size() < kSampleRing) {
    samples.push_back(sample);
  } else {
    // A restored ring may carry an index from elsewhere; keep it in range.
    samples[sample_index % kSampleRing] = sample;
  }
  sample_index = (sample_index + 1) % kSampleRing;
}

}  // namespace serial_core
