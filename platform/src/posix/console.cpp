// Linux: standard output set-up and the console wait (standard input or a stop signal).
#include "platform/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace platform {

namespace {

// Self-pipe: the signal handler may only make async-signal-safe calls, so it
// writes one byte that the waiting thread polls for.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int /*signal*/) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void prepare_stdout() {
  std::signal(SIGPIPE, SIG_IGN);
}

void catch_console_stop_signals() {
  if (g_signal_pipe[0] >= 0) return;
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Other threads' system calls restart instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void wait_for_console_stop() {
  std::array<char, 256> buffer{};
  for (;;) {
    std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLNVAL) != 0) return;  // no standard input at all
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // end of input or a read error
      if (std::memchr(buffer.data(), '\n', static_cast<std::size_t>(n)) != nullptr) return;
    }
  }
}

}  // namespace platform
