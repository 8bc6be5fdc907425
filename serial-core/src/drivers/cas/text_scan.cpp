// The decoded and trimmed text of the CAS recognition tests, and the sanitised
// text of the text parsers.
#include "text_scan.hpp"

#include <algorithm>

#include "platform/text.hpp"
#include "support/decimal_text.hpp"

namespace serial_core::cas::detail {

TestText::TestText(std::string_view line) {
  // Decoding only changes bytes of 0x80 and more, so an ASCII line needs no copy.
  const bool ascii =
      std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    trimmed_ = support::trim_white_space(line);
    return;
  }
  const std::size_t size = platform::utf8_lossy_into(line, decoded_inline_);
  if (size <= decoded_inline_.size()) {
    trimmed_ = support::trim_white_space(std::string_view(decoded_inline_.data(), size));
  } else {
    decoded_ = platform::utf8_lossy(line);
    trimmed_ = support::trim_white_space(decoded_);
  }
}

std::size_t sanitize_into(std::string_view text, char* out) {
  std::size_t size = 0;
  for (char c : text) {
    const bool kept = c == '\r' || c == '\n' || (c >= 0x20 && c <= 0x7E);
    if (!kept) continue;
    if (c == ',' && size > 0 && out[size - 1] == ',') continue;
    out[size++] = c;
  }
  return size;
}

}  // namespace serial_core::cas::detail
