// A wake-up shared by the scale manager's threads: a stop, a scan request or
// a newly attached scale wakes every thread that waits on it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace support {

/// Waiters sleep with a bound and a condition of their own; `notify` makes
/// every one of them look at its condition again now. A change counter lets a
/// waiter tell "something happened since I last looked" without any lock.
/// Thread safety: any thread. A notifier may hold the state lock; a waiter
/// holds only this object's mutex while its condition is tested, so a
/// condition reads atomics only.
class WakeSignal {
 public:
  /// Counts a change and wakes every waiter.
  void notify() {
    {
      // Taken so that a waiter between testing its condition and sleeping
      // cannot miss this call.
      const std::lock_guard lock(mutex_);
      changes_.fetch_add(1);
    }
    changed_.notify_all();
  }

  /// How many changes were notified so far.
  [[nodiscard]] std::uint64_t changes() const { return changes_.load(); }

  /// Waits until `ready()` holds or `duration` ran out; returns `ready()`.
  template <class Rep, class Period, class Ready>
  bool wait_for(std::chrono::duration<Rep, Period> duration, Ready ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, duration, ready);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<std::uint64_t> changes_{0};
};

using SharedWake = std::shared_ptr<WakeSignal>;

}  // namespace support
