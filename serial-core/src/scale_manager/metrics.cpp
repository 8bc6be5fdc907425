// Saving and restoring the read metrics of the attached scales.
#include "serial_core/scale_manager.hpp"

namespace serial_core {

// Read metrics are not kept across runs yet: there is nothing to restore or
// save, and nothing is logged.
void ScaleManager::restore_metrics() {}
void ScaleManager::save_metrics() {}

}  // namespace serial_core
