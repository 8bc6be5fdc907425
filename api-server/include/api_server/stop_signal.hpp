// Wakes the API's pausing threads (event streams) as soon as the server stops, so that a
// stop does not wait for a stream's pause between frames to run out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace api_server {

/// Thread safety: every member may be called from any thread.
class StopSignal {
 public:
  /// Waits for `duration`, or less once `running` reads false after a `notify`. Answers
  /// whether `running` is still set.
  bool pause_while_running(const std::atomic<bool>& running, std::chrono::milliseconds duration);

  /// Wakes every pause; call after clearing the run flag.
  void notify();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace api_server
