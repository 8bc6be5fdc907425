// The one owner of an OS handle: a traits type names the handle, its invalid values and how to close it.
#pragma once

#include <utility>

namespace platform::detail {

/// Owns one handle of the kind `Traits` describes and closes it with its owner, so every early
/// return of a function and every pimpl destructor releases what it holds. `Traits` gives:
///   using Handle = ...;                   the OS type
///   static Handle invalid() noexcept;     the value held when nothing is owned
///   static bool valid(Handle) noexcept;   false for every value an OS call returns on failure
///   static auto close(Handle) noexcept;   the OS close call and its result
/// Move-only.
template <class Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;

  UniqueHandle() noexcept = default;
  explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  [[nodiscard]] Handle get() const noexcept { return handle_; }
  [[nodiscard]] bool valid() const noexcept { return Traits::valid(handle_); }

  /// Gives the handle up without closing it.
  [[nodiscard]] Handle release() noexcept { return std::exchange(handle_, Traits::invalid()); }

  /// Closes what is owned (if anything) and takes `handle` instead.
  void reset(Handle handle = Traits::invalid()) noexcept {
    const Handle old = std::exchange(handle_, handle);
    if (Traits::valid(old)) (void)Traits::close(old);
  }

  /// Closes now and hands back what the close call said; for owned handles only. Some file
  /// systems report a failed write only when the file is closed.
  [[nodiscard]] auto close() noexcept { return Traits::close(release()); }

  /// Closes what is owned and lends the storage to an OS call that writes a new handle into it.
  [[nodiscard]] Handle* out() noexcept {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = Traits::invalid();
};

}  // namespace platform::detail
