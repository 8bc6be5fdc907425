// The warning of a recovered poisoned lock.
#include "serial_core/lock_or_recover.hpp"

#include "serial_core/logger.hpp"

namespace serial_core::detail {

void warn_recovered_poisoned_mutex() {
  logger::warn("serial_core::scale_manager", "Recovered from poisoned mutex");
}

}  // namespace serial_core::detail
