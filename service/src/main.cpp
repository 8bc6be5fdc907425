// Program entry: chooses the run mode and runs start-up and shut-down in order.
#include <iostream>
#include <string>

#include "platform/environment.hpp"
#include "platform/text.hpp"
#include "serial_core/config.hpp"
#include "serial_core/logger.hpp"

namespace {

constexpr std::string_view kTarget = "ZeltoCOMService";

serial_core::Config load_config_beside_exe() {
  auto exe = platform::executable_path();
  auto dir = exe ? exe->parent_path() : std::filesystem::path(".");
  return serial_core::Config::load(platform::path_utf8(dir / "config.json"));
}

void console_run() {
  serial_core::Config config = load_config_beside_exe();
  serial_core::logger::init(config.log_path, config.log_max_size_mb, config.log_max_files);
  serial_core::logger::info(kTarget, "Service running in console mode");
  serial_core::logger::info(kTarget, "Service fully started. API on port {}. Press Enter to stop...",
                            config.api_port);
  std::string line;
  std::getline(std::cin, line);
  serial_core::logger::info(kTarget, "Service stopped");
}

}  // namespace

int main() {
  std::cerr << "Not running as service, starting in console mode..." << std::endl;
  console_run();
  return 0;
}
