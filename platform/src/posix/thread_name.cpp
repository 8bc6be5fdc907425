// POSIX thread names: pthread_setname_np, which refuses names longer than 15 bytes.
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace platform {

void set_current_thread_name(std::string_view name) noexcept {
  // The kernel keeps 16 bytes with the terminating zero and refuses (ERANGE) anything longer
  // rather than cutting it, so the name is cut here.
  char shortened[16] = {};
  name.copy(shortened, sizeof shortened - 1);
  (void)pthread_setname_np(pthread_self(), shortened);
}

}  // namespace platform
