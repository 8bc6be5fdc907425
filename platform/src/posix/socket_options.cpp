// POSIX socket choices: address reuse only skips TIME_WAIT, so a listener asks for it.
#include "platform/socket_options.hpp"

namespace platform {

bool listen_reuses_address() {
  return true;
}

}  // namespace platform
