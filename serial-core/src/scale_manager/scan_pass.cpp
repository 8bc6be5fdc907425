// The scan pass over the COM ports.
#include "serial_core/scale_manager.hpp"

namespace serial_core {

// Port probing is not built yet: a pass finds nothing, changes nothing and
// says nothing.
void ScaleManager::perform_scan(const Config& /*config*/, const std::shared_ptr<StateMutex>& /*state*/,
                                const SharedFlag& /*scanning*/) {}

}  // namespace serial_core
