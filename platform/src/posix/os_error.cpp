// Linux: errno values as errors with strerror's text.
#include "platform/os_error.hpp"

#include <cerrno>

namespace platform {

support::Error os_error(int code) {
  return {std::error_code(code, std::generic_category()), std::generic_category().message(code), false};
}

support::Error last_os_error() {
  return os_error(errno);
}

}  // namespace platform
