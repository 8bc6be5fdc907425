// The receive buffer of the line reader: newest-line cutting and the overflow trim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "serial_core/serial/transport.hpp"

namespace serial_core {

/// Bytes received but not yet consumed by line reads. Terminators are LF, CR
/// (CR LF counts as one) and an optional extra delimiter byte.
/// Thread safety: none; owned by one `SerialPort`.
class LineBuffer {
 public:
  /// Past this many bytes the buffer is trimmed after a read.
  static constexpr std::size_t kMaxBytes = 8192;

  void append(std::string_view bytes) { bytes_.append(bytes); }
  void clear() { bytes_.clear(); }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] const Bytes& bytes() const { return bytes_; }

  /// True when the buffer holds at least one terminator.
  [[nodiscard]] bool has_terminator(std::optional<std::uint8_t> delimiter) const;

  /// Cuts every complete line from the front and returns the last one cut,
  /// without its terminator; the incomplete tail stays. A CR that ends the
  /// buffer is removed alone, so an LF arriving later ends an empty line.
  /// Empty when there was no terminator (or the newest line was empty).
  [[nodiscard]] Bytes take_newest_line(std::optional<std::uint8_t> delimiter);

  /// When the buffer holds more than `kMaxBytes`, keeps only the bytes after
  /// its last LF (none when there is no LF) and returns the length it had
  /// before; otherwise nothing. Only LF counts, not CR or the delimiter.
  [[nodiscard]] std::optional<std::size_t> trim_if_overflowing();

 private:
  Bytes bytes_;
};

}  // namespace serial_core
