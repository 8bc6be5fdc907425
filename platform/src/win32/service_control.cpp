// Windows: the service control dispatcher, the extended control handler and
// status reports.
#include "platform/service_control.hpp"

#include <windows.h>

#include <memory>
#include <string>

#include "platform/text.hpp"
#include "win32/system_message.hpp"

namespace platform {

namespace {

// The dispatcher calls a plain function pointer, so the entry and the stop
// callback of the one service of this process live here. The callback stays
// alive until the process ends: the control handler may still run on the
// dispatcher's thread while the service thread returns.
std::function<void()> g_service_main;
std::unique_ptr<std::function<void()>> g_on_stop;

VOID WINAPI service_entry(DWORD /*argc*/, LPWSTR* /*argv*/) {
  if (g_service_main) g_service_main();
}

DWORD WINAPI control_handler(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/, LPVOID context) {
  const auto* on_stop = static_cast<const std::function<void()>*>(context);
  static const std::function<void()> kNothing;
  return detail::answer_service_control(control, on_stop != nullptr ? *on_stop : kNothing);
}

}  // namespace

std::optional<DispatcherError> run_service_dispatcher(const std::string& name,
                                                      std::function<void()> service_main) {
  g_service_main = std::move(service_main);
  std::wstring wide_name = utf8_to_wide(name);
  SERVICE_TABLE_ENTRYW table[] = {{wide_name.data(), service_entry}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return std::nullopt;
  const DWORD code = GetLastError();
  std::string message = detail::system_message(code, 0);
  if (message.empty()) message = "Unknown error";
  return DispatcherError{code, message + " (os error " + std::to_string(code) + ")",
                         "IO error in winapi call"};
}

std::optional<ServiceStatusHandle> ServiceStatusHandle::register_control_handler(
    const std::string& name, std::function<void()> on_stop) {
  g_on_stop = std::make_unique<std::function<void()>>(std::move(on_stop));
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(utf8_to_wide(name).c_str(), control_handler, g_on_stop.get());
  if (handle == nullptr) return std::nullopt;
  return ServiceStatusHandle(reinterpret_cast<void*>(handle));
}

bool ServiceStatusHandle::report(const ServiceStatus& status) const {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  switch (status.state) {
    case ServiceState::StartPending:
      s.dwCurrentState = SERVICE_START_PENDING;
      break;
    case ServiceState::Running:
      s.dwCurrentState = SERVICE_RUNNING;
      break;
    case ServiceState::StopPending:
      s.dwCurrentState = SERVICE_STOP_PENDING;
      break;
    case ServiceState::Stopped:
      s.dwCurrentState = SERVICE_STOPPED;
      break;
  }
  s.dwControlsAccepted =
      status.accepts_stop_and_shutdown ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
  s.dwWin32ExitCode = status.win32_exit_code;
  s.dwServiceSpecificExitCode = status.service_exit_code;
  s.dwCheckPoint = status.checkpoint;
  s.dwWaitHint = status.wait_hint_ms;
  return SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle_), &s) != 0;
}

}  // namespace platform
