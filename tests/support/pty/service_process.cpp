// The real service binary as a child process, and a free loopback port for it.
#include "service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/eventually.hpp"
#include "common/temp_dir.hpp"

namespace test_support {

// Binding to port 0 (the address is value-initialised) lets the kernel pick a free port, which
// getsockname reads back; any failure returns 0.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Keeps the text after the first "] " of each LF-separated line and skips lines that have none;
// "[a] [b] c" gives "[b] c", and a CR before the LF stays in the message.
std::vector<std::string> log_messages(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const auto at = line.find("] ");
    if (at != std::string_view::npos) out.emplace_back(line.substr(at + 2));
    start = end + 1;
  }
  return out;
}

// If pipe2 fails nothing is started and pid_ stays -1; a failed fork also leaves pid_ at -1, so
// started() is false in both cases.
ServiceProcess::ServiceProcess(const std::filesystem::path& exe, const std::filesystem::path& working_dir,
                               const std::filesystem::path& program_data,
                               const std::vector<std::pair<std::string, std::string>>& extra_env)
    : out_(working_dir / "stdout.txt"), err_(working_dir / "stderr.txt") {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[0], STDIN_FILENO);
    // dup2 gives standard input a copy without close-on-exec, while both pipe ends close at exec,
    // so the child sees end of input once the parent closes its write end.
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // 126 and 127 separate a failed chdir from a failed execl in the exit status; _exit keeps the
    // parent's atexit handlers from running in the child.
    if (::chdir(working_dir.c_str()) != 0) ::_exit(126);
    ::setenv("ProgramData", program_data.c_str(), 1);
    // Applied after ProgramData, so extra_env can override it.
    for (const auto& [name, value] : extra_env) ::setenv(name.c_str(), value.c_str(), 1);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  stdin_ = fds[1];
}

// Closing stdin first gives the child end of input; a child whose exit has not been seen yet is
// killed with SIGKILL and reaped.
ServiceProcess::~ServiceProcess() {
  close_stdin();
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// A single write call whose result is discarded.
void ServiceProcess::write_stdin(std::string_view text) {
  (void)!::write(stdin_, text.data(), text.size());
}

void ServiceProcess::signal(int sig) const {
  ::kill(pid_, sig);
}

void ServiceProcess::close_stdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

// The extra check after exit catches output written between the first check and the exit.
bool ServiceProcess::wait_for_stdout(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stdout_text().find(text) != std::string::npos) return true;
    if (exited()) return stdout_text().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited()) return exit_status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string ServiceProcess::stdout_text() const {
  return read_file(out_);
}
std::string ServiceProcess::stderr_text() const {
  return read_file(err_);
}

// Polls without blocking and caches the status, because a reaped child cannot be waited for again;
// death by a signal maps to 128 plus the signal number, so SIGKILL gives 137.
bool ServiceProcess::exited() {
  if (exit_status_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  return false;
}

}  // namespace test_support
