// A small result type for I/O: a value or an error with its kind and text.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace serial_core {

struct IoError {
  enum class Kind { Other, TimedOut };
  Kind kind = Kind::Other;
  std::string message;
};

template <class T>
class [[nodiscard]] IoResult {
 public:
  IoResult(T value) : value_(std::move(value)) {}        // NOLINT(google-explicit-constructor)
  IoResult(IoError error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const T& value() const { return *value_; }
  [[nodiscard]] T& value() { return *value_; }
  [[nodiscard]] const IoError& error() const { return error_; }

 private:
  std::optional<T> value_;
  IoError error_;
};

}  // namespace serial_core
