// The API's background threads (event streams, detection workers): started detached from
// the request loop, but counted, so that shut-down can wait until none of them runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace api_server {

/// Thread safety: every member may be called from any thread.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  /// Runs `body` on a new detached thread counted by the group until `body` returns
  /// (an exception escaping `body` is swallowed). False when no thread could be started;
  /// `body` has then not run.
  [[nodiscard]] bool spawn(std::function<void()> body);

  /// Waits until no thread of the group runs, at most `limit`; true when none runs.
  [[nodiscard]] bool wait_idle(std::chrono::milliseconds limit);

  /// How many threads of the group run now.
  [[nodiscard]] std::size_t active() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t active = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace api_server
