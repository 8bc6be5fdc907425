// Program entry: chooses the run mode and runs start-up and shut-down in order.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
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
#include "support/stop_request.hpp"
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

// Freezes the configuration and builds the (still stopped) scale manager.
RunningService create_service(serial_core::Config config) {
  RunningService running;
  running.config = std::make_shared<const serial_core::Config>(std::move(config));
  running.manager = std::make_shared<serial_core::ScaleManager>(*running.config);
  return running;
}

// Starts the API with shared handles to the manager and the configuration. A
// failed bind is logged by the server and start-up goes on without an API.
void start_api(RunningService& running) {
  running.api = std::make_unique<api_server::ApiServer>();
  running.api->start(running.manager, running.config);
}

// Stops everything that was started. The scale manager is stopped
// here (threads joined, metrics saved) before the caller reports the stop, so
// the service control manager cannot end the process with that work undone.
// `progress` is called after each step: API stopped, manager's threads ended,
// metrics saved.
void stop_service(RunningService& running, const std::function<void()>& progress = nullptr) {
  // The API goes first: its stop joins the server thread and waits for the
  // stream threads and detection workers, which hold the manager. Should one
  // of them still be running after that bounded wait, the manager is stopped
  // explicitly here all the same, never by that thread's last release.
  if (running.api) running.api->stop();
  running.api.reset();
  if (progress) progress();
  if (running.manager) running.manager->stop(progress);
  running.manager.reset();
  running.config.reset();
}

// The longest step of a stop is the API's wait for its stream threads; the
// hint covers it with room to spare, and each step raises the checkpoint.
constexpr std::uint32_t kStopWaitHintMs = 8000;

void service_main() {
  // Never a std::atomic wait here: with MinGW's library its wake-up can be
  // lost, and a lost Stop leaves the service running for good.
  auto stop = std::make_shared<support::StopRequest>();
  const auto status = platform::ServiceStatusHandle::register_control_handler(kServiceName, [stop] {
    // The handler runs on the dispatcher's thread only, one control at a time.
    if (stop->requested()) return;
    support::logger::log_event(Level::Info, "Zelto COM Service stopping...");
    (void)stop->request();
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
  RunningService running = create_service(start_logging_and_load_config());
  // The service control manager sends no Stop while the start is pending.
  running.manager->start(report_progress);
  start_api(running);
  const std::uint16_t api_port = running.config->api_port;

  (void)status->report({platform::ServiceState::Running, true, 0, 0, 0, 0});
  support::logger::log_event(Level::Info, fmt::format("Service fully started. API on port {}", api_port));

  // Sleeps until the control handler's stop: no periodic wake-ups while the service idles.
  stop->wait();

  // Stop pending, with a checkpoint that rises at each step, tells the service
  // control manager (and whoever replaces the program or shuts Windows down)
  // that the stop is under way; a service still reporting running is not.
  checkpoint = 0;
  const auto report_stopping = [&status, &checkpoint] {
    (void)status->report({platform::ServiceState::StopPending, false, ++checkpoint, kStopWaitHintMs, 0, 0});
  };
  report_stopping();
  stop_service(running, report_stopping);
  support::logger::log_event(Level::Info, "Zelto COM Service stopped");
  (void)status->report({platform::ServiceState::Stopped, false, 0, 0, 0, 0});
}

// The console's stop (Enter, end of input, or on Linux SIGINT or SIGTERM),
// waited for on a thread of its own so that it is heard during the first
// scan pass too. A stop during that pass stops the scale manager at once,
// which cuts the pass short; a later one is left to the main thread, which
// stops the API before the manager.
class ConsoleStopWatch {
 public:
  /// Starts watching; `starting` is the manager whose first pass is to come.
  explicit ConsoleStopWatch(std::shared_ptr<serial_core::ScaleManager> starting)
      : starting_(std::move(starting)), thread_([this] { watch(); }) {}
  ~ConsoleStopWatch() {
    if (thread_.joinable()) thread_.join();
  }
  ConsoleStopWatch(const ConsoleStopWatch&) = delete;
  ConsoleStopWatch& operator=(const ConsoleStopWatch&) = delete;

  /// The first scan pass is over (the manager's start has returned): from now
  /// on a stop only ends the wait. True when a stop came before, so that the
  /// run ends without starting the API.
  /// Thread safety: the main thread, once.
  [[nodiscard]] bool first_pass_over() {
    {
      const std::lock_guard lock(mutex_);
      starting_.reset();
    }
    // Looked at after letting go of the manager: a watch thread that still
    // found it (and stopped it) had made its request before.
    return stop_.requested();
  }

  /// Waits for the stop, and for a cut first pass to have stopped the manager:
  /// the watch thread ends right after both.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void watch() {
    platform::wait_for_console_stop();
    (void)stop_.request();
    for (;;) {
      std::shared_ptr<serial_core::ScaleManager> starting;
      {
        const std::lock_guard lock(mutex_);
        starting = starting_;
      }
      if (!starting) return;
      // A stop before `start` has begun would do nothing; the wait for it
      // lasts only as long as the main thread takes to get there.
      if (starting->is_running()) {
        starting->stop();
        return;
      }
      std::this_thread::yield();
    }
  }

  support::StopRequest stop_;
  std::mutex mutex_;
  std::shared_ptr<serial_core::ScaleManager> starting_;
  std::thread thread_;
};

void console_run() {
  // Before any other thread starts: SIGINT and SIGTERM then stop cleanly.
  platform::catch_console_stop_signals();
  serial_core::Config config = start_logging_and_load_config();
  support::logger::info(kTarget, "Service running in console mode");
  RunningService running = create_service(std::move(config));
  ConsoleStopWatch watch(running.manager);
  running.manager->start();
  if (!watch.first_pass_over()) {
    start_api(running);
    support::logger::info(kTarget, "Service fully started. API on port {}. Press Enter to stop...",
                          running.config->api_port);
  }

  watch.wait();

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
