// The warning of a recovered poisoned lock.
#include "support/lock_or_recover.hpp"

#include "support/logger.hpp"

namespace support::detail {

void warn_recovered_poisoned_mutex() {
  logger::warn("serial_core::scale_manager", "Recovered from poisoned mutex");
}

}  // namespace support::detail
