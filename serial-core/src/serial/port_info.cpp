// The display label of an enumerated port.
#include "serial_core/serial/port_info.hpp"

#include <fmt/format.h>

namespace serial_core {

std::string PortInfo::describe() const {
  if (friendly_name.empty()) return port_name;
  return fmt::format("{} ({})", friendly_name, port_name);
}

}  // namespace serial_core
