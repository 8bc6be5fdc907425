// The one result type of the code base: a value, or the error that kept an
// operation from producing it.
#pragma once

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

/// Why an operation failed. `code` is the operating system's error when there
/// is one (errno, GetLastError, a socket error) and stays empty for failures
/// of our own making; `message` is the human-readable text that log lines and
/// replies show: the system's own wording wherever the system gave one.
/// `timed_out` marks a wait that ended without anything arriving, which
/// callers usually take as "nothing yet" rather than as a fault.
struct Error {
  std::error_code code;
  std::string message;
  bool timed_out = false;

  /// A failure with no OS error behind it.
  [[nodiscard]] static Error text(std::string message) { return {{}, std::move(message), false}; }
  /// A wait that ended without data.
  [[nodiscard]] static Error time_out(std::string message) {
    return {std::make_error_code(std::errc::timed_out), std::move(message), true};
  }
};

/// A value of type `T`, or an error of type `E`: `Error` unless an interface
/// defines failures of its own kinds. Both constructors are implicit, so a
/// function simply returns either its value or its error.
/// Reading `value()` of a failed result, or `error()` of a successful one,
/// throws `std::bad_variant_access` instead of reading garbage.
template <class T, class E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, E>, "a result's value and error need distinct types");

 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E error)
      : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  [[nodiscard]] T& value() { return std::get<0>(state_); }
  [[nodiscard]] const T& value() const { return std::get<0>(state_); }
  [[nodiscard]] const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

/// The value of operations that succeed with nothing to return.
struct Ok {};
/// Success, or why not.
using Status = Result<Ok>;

}  // namespace support
