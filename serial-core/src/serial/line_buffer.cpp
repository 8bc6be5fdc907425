// Newest-line cutting and the overflow trim of the serial receive buffer.
#include "serial_core/serial/line_buffer.hpp"

#include <cstring>

namespace serial_core {

namespace {

// Position of the first terminator at or after `from`, or npos.
std::size_t find_terminator(const Bytes& bytes, std::size_t from, std::optional<std::uint8_t> delimiter) {
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  // With no delimiter only LF and CR end a line.
  if (!delimiter) {
    for (std::size_t i = from; i < size; ++i) {
      if (data[i] == '\n' || data[i] == '\r') return i;
    }
    return Bytes::npos;
  }
  const char extra = static_cast<char>(*delimiter);
  for (std::size_t i = from; i < size; ++i) {
    if (data[i] == '\n' || data[i] == '\r' || data[i] == extra) return i;
  }
  return Bytes::npos;
}

}  // namespace

bool LineBuffer::has_terminator(std::optional<std::uint8_t> delimiter) const {
  return find_terminator(bytes_, 0, delimiter) != Bytes::npos;
}

// Walks every terminator and keeps the last complete line, then drops everything through that
// terminator. For "12\r\n34\n5", the result is "34" and the buffer keeps "5". With no terminator
// the result is empty and the buffer is untouched.
Bytes LineBuffer::take_newest_line(std::optional<std::uint8_t> delimiter) {
  std::size_t consumed = 0;
  std::size_t line_start = 0;
  std::size_t line_length = 0;
  for (;;) {
    const std::size_t i = find_terminator(bytes_, consumed, delimiter);
    if (i == Bytes::npos) break;
    line_start = consumed;
    line_length = i - consumed;
    std::size_t next = i + 1;
    // CR directly followed by LF is consumed as one terminator.
    if (bytes_[i] == '\r' && next < bytes_.size() && bytes_[next] == '\n') ++next;
    consumed = next;
  }
  Bytes line = bytes_.substr(line_start, line_length);
  bytes_.erase(0, consumed);
  return line;
}

// Above kMaxBytes, keeps only what follows the last LF, the unfinished line, or drops everything
// when no LF is present. Returns the size before the trim for logging.
std::optional<std::size_t> LineBuffer::trim_if_overflowing() {
  const std::size_t before = bytes_.size();
  if (before <= kMaxBytes) return std::nullopt;
  const std::size_t last_lf = bytes_.rfind('\n');
  if (last_lf == Bytes::npos) {
    bytes_.clear();
  } else {
    bytes_.erase(0, last_lf + 1);
  }
  return before;
}

}  // namespace serial_core
