// The real service binary run in console mode from a folder of its own, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

/// The messages of the log lines in `text` (what follows "] " on each line), in order.
[[nodiscard]] std::vector<std::string> log_messages(std::string_view text);

/// A loopback TCP port that was free a moment ago (bound and released at once).
[[nodiscard]] std::uint16_t free_loopback_port();

/// The binary started with a pipe on standard input, standard output and error in files
/// of `working_dir`, and `ProgramData` pointing at `program_data`. Killed when dropped.
class ServiceProcess {
 public:
  ServiceProcess(const std::filesystem::path& exe, const std::filesystem::path& working_dir,
                 const std::filesystem::path& program_data,
                 const std::vector<std::pair<std::string, std::string>>& extra_env = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0 && stdin_ >= 0; }
  void write_stdin(std::string_view text);
  void close_stdin();
  /// Sends `sig` to the process.
  void signal(int sig) const;

  /// Waits (at most a minute) until standard output holds `text`; false when the process
  /// ended or the minute ran out first.
  [[nodiscard]] bool wait_for_stdout(const std::string& text);
  /// The exit status, or nothing when the process did not end within `patience`.
  [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds patience = std::chrono::minutes(1));

  [[nodiscard]] std::string stdout_text() const;
  [[nodiscard]] std::string stderr_text() const;

 private:
  bool exited();

  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace test_support
