// POSIX thread names: pthread_setname_np, which refuses names longer than 15 bytes.
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace platform {

void set_current_thread_name(std::string_view name) {
  const std::string shortened(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace platform
