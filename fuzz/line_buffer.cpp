// Fuzz target: the serial receive buffer fed in pieces of any size, with or
// without an extra delimiter byte, driven the way the line reader drives it.
#include "serial_core/serial/line_buffer.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}

bool is_terminator(char c, std::optional<std::uint8_t> delimiter) {
  return c == '\n' || c == '\r' || (delimiter && static_cast<std::uint8_t>(c) == *delimiter);
}

bool holds_terminator(std::string_view bytes, std::optional<std::uint8_t> delimiter) {
  for (const char c : bytes) {
    if (is_terminator(c, delimiter)) return true;
  }
  return false;
}

// A line cut: `before` is some bytes, `line`, one terminator (CR LF counting
// as one), then exactly `after`; `line` starts the buffer or follows a
// terminator.
void check_cut(std::string_view before, std::string_view line, std::string_view after,
               std::optional<std::uint8_t> delimiter) {
  check(before.ends_with(after));
  std::string_view head = before.substr(0, before.size() - after.size());
  check(!head.empty());
  if (head.ends_with("\r\n")) {
    head.remove_suffix(2);
  } else {
    check(is_terminator(head.back(), delimiter));
    head.remove_suffix(1);
  }
  check(head.ends_with(line));
  head.remove_suffix(line.size());
  check(head.empty() || is_terminator(head.back(), delimiter));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::optional<std::uint8_t> delimiter;
  if (input.ConsumeBool()) delimiter = input.ConsumeIntegral<std::uint8_t>();

  serial_core::LineBuffer buffer;
  while (input.remaining_bytes() > 0) {
    if (input.ConsumeBool()) {
      // One or more reads of the same piece, each followed by the overflow
      // rule; the repeats reach the trim limit with short inputs.
      const auto repeats = input.ConsumeIntegralInRange<int>(1, 64);
      const std::string piece = input.ConsumeRandomLengthString(512);
      for (int i = 0; i < repeats; ++i) {
        const std::size_t size_before = buffer.size();
        buffer.append(piece);
        check(buffer.size() == size_before + piece.size());
        const auto trimmed = buffer.trim_if_overflowing();
        check(trimmed.has_value() == (size_before + piece.size() > serial_core::LineBuffer::kMaxBytes));
        if (trimmed) {
          check(*trimmed == size_before + piece.size());
          check(buffer.bytes().find('\n') == std::string::npos);
        }
        check(buffer.size() <= serial_core::LineBuffer::kMaxBytes + piece.size());
      }
    } else {
      const std::string before = buffer.bytes();
      const bool has = buffer.has_terminator(delimiter);
      check(has == holds_terminator(before, delimiter));
      const std::string line = buffer.take_newest_line(delimiter);
      check(!holds_terminator(line, delimiter));
      check(!buffer.has_terminator(delimiter));
      if (has) {
        check_cut(before, line, buffer.bytes(), delimiter);
      } else {
        check(line.empty());
        check(buffer.bytes() == before);
      }
    }
  }
  return 0;
}
