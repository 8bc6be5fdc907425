// A mutex that remembers a holder's failure ("poisoned"), its guard, and the
// ways the scale manager takes it: waiting, or retrying within a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace support {

template <class T>
class PoisonGuard;

/// A mutex together with the data it guards. When a guard is released while
/// an exception unwinds its holder, the mutex is marked poisoned for good: the
/// data may have been left half changed. It can still be taken; the functions
/// below decide whether that is said in the log.
/// Thread safety: any thread; the data only through a guard.
template <class T>
class PoisonMutex {
 public:
  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  /// True once a holder released the lock while failing.
  [[nodiscard]] bool poisoned() const { return poisoned_.load(); }

  /// Takes the lock, waiting as long as it takes. Says nothing about poisoning.
  [[nodiscard]] PoisonGuard<T> lock() {
    mutex_.lock();
    return PoisonGuard<T>(*this);
  }
  /// The data without the lock, for members that are safe to read from any
  /// thread on their own (atomics); never for anything else.
  [[nodiscard]] const T& unguarded() const { return value_; }

  /// Takes the lock if it is free right now.
  [[nodiscard]] std::optional<PoisonGuard<T>> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return PoisonGuard<T>(*this);
  }

 private:
  friend class PoisonGuard<T>;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

/// The held lock of a `PoisonMutex`: access to the data, released when the
/// guard goes. Movable, not copyable; used by one thread.
template <class T>
class PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  ~PoisonGuard() {
    if (owner_ == nullptr) return;
    // More exceptions in flight than when the lock was taken: the holder is
    // failing and may have left the data half changed.
    if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_.store(true);
    owner_->mutex_.unlock();
  }

  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }

 private:
  friend class PoisonMutex<T>;
  explicit PoisonGuard(PoisonMutex<T>& owner)
      : owner_(&owner), exceptions_at_lock_(std::uncaught_exceptions()) {}

  PoisonMutex<T>* owner_;
  int exceptions_at_lock_;
};

namespace detail {
/// Logs Warn "Recovered from poisoned mutex" for the scale manager.
void warn_recovered_poisoned_mutex();
}  // namespace detail

/// Takes the lock, waiting as long as it takes. A poisoned mutex is taken
/// anyway with the data as they were left, after the warning
/// "Recovered from poisoned mutex". Every blocking use of the scale manager's
/// state lock and of a port lock goes through here.
template <class T>
[[nodiscard]] PoisonGuard<T> lock_or_recover(PoisonMutex<T>& mutex) {
  auto guard = mutex.lock();
  if (mutex.poisoned()) detail::warn_recovered_poisoned_mutex();
  return guard;
}

/// The bounded wait of the API's access operations: tries the lock, and while
/// it is taken retries every `retry` until `limit` has passed since the call
/// (measured on the monotonic clock); nothing when it never got it. A poisoned
/// mutex counts as taken, without a warning.
template <class T>
[[nodiscard]] std::optional<PoisonGuard<T>> lock_within(
    PoisonMutex<T>& mutex, std::chrono::steady_clock::duration limit,
    std::chrono::steady_clock::duration retry = std::chrono::milliseconds(1)) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (auto guard = mutex.try_lock()) return guard;
    if (std::chrono::steady_clock::now() - start >= limit) return std::nullopt;
    std::this_thread::sleep_for(retry);
  }
}

}  // namespace support
