// Running under the service control manager: dispatcher, control handler, status reports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform {

/// Control codes the service control manager sends.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceControlPreshutdown = 0x0F;

/// Answers of the control handler.
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
/// The dispatcher's error when the process was not started by the service
/// control manager (a console start or a double-click).
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;

enum class ServiceState { StartPending, Running, StopPending, Stopped };

/// One status report. The service type is always "own process".
struct ServiceStatus {
  ServiceState state = ServiceState::StartPending;
  bool accepts_stop_and_shutdown = false;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
};

/// Why the dispatcher could not run the service.
struct DispatcherError {
  std::uint32_t code = 0;
  /// The detailed description; always holds the code in decimal.
  std::string description;
  /// The short text ("IO error in winapi call" for a failed system call).
  std::string short_text;
};

/// Runs the service control dispatcher with one own-process service `name`
/// whose entry is `service_main` (start arguments are ignored). In service
/// mode this blocks until the service has stopped and answers nothing. On
/// Linux there is no service control manager: it always fails with 1063.
[[nodiscard]] std::optional<DispatcherError> run_service_dispatcher(const std::string& name,
                                                                    std::function<void()> service_main);

/// The registered control handler of the running service, through which it
/// reports its status.
class ServiceStatusHandle {
 public:
  /// Registers the extended control handler for `name`. Stop and Shutdown run
  /// `on_stop` and are answered 0, Interrogate is answered 0, every other
  /// control 120. Nothing when registering fails (always on Linux).
  /// Thread safety: `on_stop` runs on the dispatcher's thread (the main thread).
  [[nodiscard]] static std::optional<ServiceStatusHandle> register_control_handler(
      const std::string& name, std::function<void()> on_stop);

  /// Sends one status report; false when the report failed.
  bool report(const ServiceStatus& status) const;

 private:
  explicit ServiceStatusHandle(void* handle) : handle_(handle) {}
  [[maybe_unused]] void* handle_;  // SERVICE_STATUS_HANDLE; needs no closing (unused on Linux)
};

namespace detail {
/// The control handler's answer to one control code; runs `on_stop` for Stop and Shutdown.
[[nodiscard]] std::uint32_t answer_service_control(std::uint32_t control,
                                                   const std::function<void()>& on_stop);
}  // namespace detail

}  // namespace platform
