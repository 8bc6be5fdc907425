// Linux: there is no service control manager, so the dispatcher always fails
// as a Windows process started from a console does, and the console run starts.
#include "platform/service_control.hpp"

namespace platform {

std::optional<DispatcherError> run_service_dispatcher(const std::string& /*name*/,
                                                      std::function<void()> /*service_main*/) {
  return DispatcherError{kErrorFailedServiceControllerConnect,
                         "The service process could not connect to the service controller: not started by "
                         "the service control manager (os error 1063)",
                         "IO error in winapi call"};
}

std::optional<ServiceStatusHandle> ServiceStatusHandle::register_control_handler(
    const std::string& /*name*/, std::function<void()> /*on_stop*/) {
  return std::nullopt;
}

bool ServiceStatusHandle::report(const ServiceStatus& /*status*/) const {
  return false;
}

}  // namespace platform
