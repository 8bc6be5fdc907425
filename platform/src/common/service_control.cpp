// The control handler's answers, the same on every system.
#include "platform/service_control.hpp"

namespace platform::detail {

std::uint32_t answer_service_control(std::uint32_t control, const std::function<void()>& on_stop) {
  switch (control) {
    case kServiceControlStop:
    case kServiceControlShutdown:
      if (on_stop) on_stop();
      return kNoError;
    case kServiceControlInterrogate:
      return kNoError;
    default:
      // Preshutdown, Pause, Continue, the notifications and any unknown code.
      return kErrorCallNotImplemented;
  }
}

}  // namespace platform::detail
