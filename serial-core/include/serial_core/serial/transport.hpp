// The byte-transport interface that scale-driver sessions and the detection
// wizard talk to, and its serial implementation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "support/result.hpp"

namespace serial_core {

/// Raw bytes are carried in std::string throughout: parsers work on
/// std::string_view, and nothing assumes the bytes are valid UTF-8.
using Bytes = std::string;

/// A byte stream with a newest-line reader. Owned through a single owning
/// pointer (`std::unique_ptr<Transport>`); destroying it releases the port.
/// Thread safety: none; one thread at a time.
class Transport {
 public:
  virtual ~Transport() = default;

  /// Up to `buffer.size()` bytes within the time-out; 0 on a time-out.
  virtual support::Result<std::size_t> read_bytes(std::span<std::uint8_t> buffer,
                                                  std::chrono::milliseconds timeout) = 0;
  /// One write of the bytes; the count written.
  virtual support::Result<std::size_t> write_bytes(std::span<const std::uint8_t> bytes) = 0;
  /// The newest complete line (terminator removed), or empty bytes.
  virtual Bytes read_line(std::chrono::milliseconds timeout) = 0;
  /// The same as `read_line`.
  virtual Bytes read_with_deadline(std::chrono::milliseconds timeout) = 0;
  [[nodiscard]] virtual bool is_open() const = 0;
  virtual void close() = 0;
  [[nodiscard]] virtual std::string port_name() const = 0;
};

}  // namespace serial_core
