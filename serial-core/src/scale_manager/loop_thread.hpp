// A named thread of the scale manager that records how its body ended.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace serial_core {

/// One manager thread. An exception that escapes the body ends the thread
/// "by a failure"; the record keeps that, so the supervisor can report and
/// restart it. The destructor waits for a thread that was not joined.
/// Thread safety: `finished` from any thread; the rest from the owner.
class LoopThread {
 public:
  /// What `join` shows for a body that returned.
  static constexpr const char* kReturned = "None";
  /// What `join` shows for a body that failed; nothing of the failure itself.
  static constexpr const char* kFailed = "<failure>";

  /// Starts `body` on a new thread. Logs Error and throws
  /// `std::runtime_error` "failed to spawn {name}" when no thread can be created.
  LoopThread(std::string name, std::function<void()> body);
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  /// True once the body has returned or failed.
  [[nodiscard]] bool finished() const { return outcome_->finished.load(); }
  /// Waits for the thread and renders its end: `kReturned` or `kFailed`.
  /// Empty when it was joined before.
  std::string join();

 private:
  struct Outcome {
    std::atomic<bool> finished{false};
    std::atomic<bool> failed{false};
  };
  std::string name_;
  std::shared_ptr<Outcome> outcome_;
  std::thread thread_;
};

}  // namespace serial_core
