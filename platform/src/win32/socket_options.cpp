// Windows socket choices: SO_REUSEADDR would allow binding a port in use, so never ask.
#include "platform/socket_options.hpp"

namespace platform {

bool listen_reuses_address() {
  return false;
}

}  // namespace platform
