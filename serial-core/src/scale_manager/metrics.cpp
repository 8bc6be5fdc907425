// Saving and restoring the read metrics of the attached scales.
#include "serial_core/scale_manager/read_metrics.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"

namespace serial_core {

void ScaleManager::restore_metrics() {
  const std::string path = options_.metrics_path.value_or(metrics_default_path());
  // The read loop saves through the state, to the same file.
  support::lock_or_recover(*state_)->metrics_path = path;
  restore_metrics_file(*state_, path, options_.metrics_fallback_path);
}

void ScaleManager::save_metrics() {
  save_metrics_file(*state_, options_.metrics_path.value_or(metrics_default_path()), options_.clock());
}

}  // namespace serial_core
