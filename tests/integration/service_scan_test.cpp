// The real binary in console mode with a simulated scale on its COM map: the
// first scan pass finds and attaches it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/temp_dir.hpp"
#include "pty/scale_simulator.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The binary started in `dir` with standard input on a pipe and its output in a file.
class Service {
 public:
  Service(const fs::path& exe, const fs::path& dir, const fs::path& com_dir) : out_(dir / "stdout.txt") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[0], STDIN_FILENO);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::setenv("ProgramData", (dir / "programdata").c_str(), 1);
      ::setenv("ZELTO_COM_DIR", com_dir.c_str(), 1);
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    stdin_ = fds[1];
  }
  ~Service() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  [[nodiscard]] std::string output() const { return test_support::read_file(out_); }
  [[nodiscard]] bool wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && !ended()) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return output().find(text) != std::string::npos;
  }
  [[nodiscard]] std::optional<int> stop() {
    (void)!::write(stdin_, "\n", 1);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ended()) return status_;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  bool ended() {
    if (status_) return true;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_.has_value();
  }

  fs::path out_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
};

TEST(ServiceScan, BinaryAttachesASimulatedScale) {
  test_support::TempDir dir;
  const fs::path app = dir.path() / "app";
  const fs::path com_dir = dir.path() / "ports";
  fs::create_directories(app);
  fs::create_directories(com_dir);
  fs::copy_file(ZELTO_SERVICE_BINARY, app / "ZeltoCOMService");
  test_support::write_file(
      app / "config.json",
      R"({"api_port": 18471, "log_path": "logs/service.log", "hotplug_interval_secs": 1})");

  test_support::ScaleSimulator::Options o;
  o.port_name = "COM3";
  o.com_dir = com_dir;
  o.weight = 3.25;
  o.rate_hz = 20;
  test_support::ScaleSimulator scale(o);

  Service service(app / "ZeltoCOMService", app, com_dir);
  ASSERT_TRUE(service.wait_for("Scan complete: 1 scale(s) active")) << service.output();
  const std::string out = service.output();
  EXPECT_NE(out.find("Detected scale on COM3 at 9600 baud via driver cas.legacy"), std::string::npos);
  EXPECT_NE(out.find("Port COM3 transferred from detector for continuous reading"), std::string::npos);
  ASSERT_TRUE(service.wait_for("Press Enter to stop...")) << service.output();
  EXPECT_EQ(service.stop(), std::optional<int>(0)) << service.output();
  // The detection is remembered beside the other program data.
  EXPECT_NE(
      test_support::read_file(app / "programdata" / "ZeltoCOMService" / "scale_cache.json").find("\"COM3\""),
      std::string::npos);
}

}  // namespace
