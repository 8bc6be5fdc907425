// The one UTF-8 decoder: every piece of code that walks UTF-8 text steps through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace support {

/// One step of decoding: the code point, how many bytes it took, and whether
/// they were a valid sequence.
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = true;
};

/// Decodes the sequence that starts at `text[i]` (`i < text.size()`).
///
/// A valid sequence gives its code point. An invalid one is one step as long
/// as its longest valid prefix, at least one byte (the "maximal subpart" rule
/// most decoders follow, so one bad sequence is one U+FFFD). Overlong forms,
/// surrogates and values past U+10FFFF are invalid: the range of the second
/// byte rules them out before any value is built.
[[nodiscard]] constexpr Utf8Step decode_utf8_at(std::string_view text, std::size_t i) noexcept {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= text.size()) return {0, k, false};
    const auto b = static_cast<std::uint8_t>(text[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, k, false};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, len, true};
}

/// True when the bytes are valid UTF-8.
[[nodiscard]] constexpr bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_at(text, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

}  // namespace support
