// A one-way stop request: set once by one thread, waited for by others.
#pragma once

#include <condition_variable>
#include <mutex>

namespace support {

/// Starts unrequested; `request` sets it for good and wakes every waiter.
///
/// Built on a mutex and a condition variable, never on std::atomic::wait:
/// MinGW-w64's library has no native wait on Windows, and its fallback
/// notifies without taking the waiter's lock, so a request that lands while
/// the waiter is going to sleep can be lost and the waiter sleeps for good.
/// Thread safety: any thread, concurrently.
class StopRequest {
 public:
  /// Sets the request and wakes every waiter. False when it was set before.
  bool request() {
    {
      const std::lock_guard lock(mutex_);
      if (requested_) return false;
      requested_ = true;
    }
    changed_.notify_all();
    return true;
  }

  [[nodiscard]] bool requested() const {
    const std::lock_guard lock(mutex_);
    return requested_;
  }

  /// Blocks until the request is set.
  void wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return requested_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool requested_ = false;
};

}  // namespace support
