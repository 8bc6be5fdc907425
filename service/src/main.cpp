// Program entry: chooses the run mode and runs start-up and shut-down in order.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api_server/api_server.hpp"
#include "platform/console.hpp"
#include "platform/environment.hpp"
#include "platform/service_control.hpp"
#include "platform/text.hpp"
#include "serial_core/config/build_info.hpp"
#include "serial_core/config/config.hpp"
#include "serial_core/config/crash_guard.hpp"
#include "serial_core/config/startup.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"
#include "support/logger.hpp"
#include "support/utf8.hpp"

namespace {

using support::logger::Level;

constexpr std::string_view kTarget = "ZeltoCOMService";
const std::string kServiceName = "ZeltoCOMService";

serial_core::Config load_config_beside_exe() {
  const auto exe = platform::executable_path();
  // Without the executable's path the file is looked up in the working directory.
  const std::filesystem::path dir = exe ? exe->parent_path() : std::filesystem::path(".");
  std::string path;
  try {
    path = platform::path_utf8(dir / "config.json");
  } catch (...) {
    path.clear();
  }
  // A folder name that is not Unicode text (on Linux a path is any bytes, so
  // it is checked here): the bare name is used.
  if (path.empty() || !support::is_valid_utf8(path)) path = "config.json";
  return serial_core::Config::load(path);
}

// Steps shared by both run modes up to the crash guard: configuration, logger,
// banner, crash guard. Config::load runs before the logger exists; its records are kept and
// written right after the logger starts, so a rejected config.json is reported.
serial_core::Config start_logging_and_load_config() {
  support::logger::DeferredCapture capture;
  serial_core::Config config = load_config_beside_exe();
  support::logger::init(config.log_path, config.log_max_size_mb, config.log_max_files);
  capture.replay();
  serial_core::log_startup_banner(serial_core::kBuildInfo, config);
  // May harden the configuration for this run only (never written to config.json).
  serial_core::crash_guard::check(config);
  return config;
}

// What runs between start-up and shut-down; the same in both run modes.
struct RunningService {
  std::shared_ptr<const serial_core::Config> config;
  // Created from a copy of the configuration and started (first scan pass) on
  // the starting thread.
  std::shared_ptr<serial_core::ScaleManager> manager;
  // Started after the manager, with shared handles to it and to the configuration.
  std::unique_ptr<api_server::ApiServer> api;
};

// `progress` is called about once a second while the first scan pass runs.
RunningService start_service(serial_core::Config config, const std::function<void()>& progress = nullptr) {
  RunningService running;
  running.config = std::make_shared<const serial_core::Config>(std::move(config));
  auto manager = std::make_unique<serial_core::ScaleManager>(*running.config);
  manager->start(progress);
  running.manager = std::move(manager);
  // A failed bind is logged by the server and start-up goes on without an API.
  running.api = std::make_unique<api_server::ApiServer>();
  running.api->start(running.manager, running.config);
  return running;
}

// Stops everything that start_service started. The scale manager is stopped
// here (threads joined, metrics saved) before the caller reports the stop, so
// the service control manager cannot end the process with that work undone.
void stop_service(RunningService& running) {
  // The API goes first: its stop joins the server thread and waits for the
  // stream threads and detection workers, which hold the manager. Should one
  // of them still be running after that bounded wait, the manager is stopped
  // explicitly here all the same, never by that thread's last release.
  if (running.api) running.api->stop();
  running.api.reset();
  if (running.manager) running.manager->stop();
  running.manager.reset();
  running.config.reset();
}

void service_main() {
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  const auto status = platform::ServiceStatusHandle::register_control_handler(kServiceName, [stop_requested] {
    support::logger::log_event(Level::Info, "Zelto COM Service stopping...");
    stop_requested->store(true);
    stop_requested->notify_all();
  });
  if (!status) return;
  (void)status->report({platform::ServiceState::StartPending, false, 1, 3000, 0, 0});
  support::logger::log_event(Level::Info, "Zelto COM Service started");

  // A service starts in System32; relative paths of the configuration (and
  // the relative default folder for draft drivers) belong beside the program.
  (void)platform::chdir_to_executable_dir();
  // The first scan pass may probe ports for minutes; each tick tells the
  // service control manager that the start is progressing, not hung.
  std::uint32_t checkpoint = 1;
  const auto report_progress = [&status, &checkpoint] {
    (void)status->report({platform::ServiceState::StartPending, false, ++checkpoint, 3000, 0, 0});
  };
  RunningService running = start_service(start_logging_and_load_config(), report_progress);
  const std::uint16_t api_port = running.config->api_port;

  (void)status->report({platform::ServiceState::Running, true, 0, 0, 0, 0});
  support::logger::log_event(Level::Info, fmt::format("Service fully started. API on port {}", api_port));

  // Sleeps until the control handler's stop: no periodic wake-ups while the service idles.
  stop_requested->wait(false);

  stop_service(running);
  support::logger::log_event(Level::Info, "Zelto COM Service stopped");
  (void)status->report({platform::ServiceState::Stopped, false, 0, 0, 0, 0});
}

void console_run() {
  // Before any other thread starts: SIGINT and SIGTERM then stop cleanly.
  platform::catch_console_stop_signals();
  serial_core::Config config = start_logging_and_load_config();
  support::logger::info(kTarget, "Service running in console mode");
  RunningService running = start_service(std::move(config));
  support::logger::info(kTarget, "Service fully started. API on port {}. Press Enter to stop...",
                        running.config->api_port);

  platform::wait_for_console_stop();

  stop_service(running);
  support::logger::info(kTarget, "Service stopped");
}

bool not_started_by_service_manager(const platform::DispatcherError& error) {
  return error.code == platform::kErrorFailedServiceControllerConnect;
}

}  // namespace

int main() {
  const auto error = platform::run_service_dispatcher(kServiceName, service_main);
  if (!error) return 0;
  if (not_started_by_service_manager(*error)) {
    std::cerr << "Not running as service, starting in console mode...\n" << std::flush;
    console_run();
  } else {
    std::cerr << "Service dispatcher error: " << error->short_text << '\n' << std::flush;
  }
  return 0;
}
