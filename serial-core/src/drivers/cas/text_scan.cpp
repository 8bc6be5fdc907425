// The decoded and trimmed text of the CAS recognition tests.
#include "text_scan.hpp"

#include <algorithm>

#include "platform/text.hpp"
#include "serial_core/decimal_text.hpp"

namespace serial_core::cas::detail {

TestText::TestText(std::string_view line) {
  // Decoding only changes bytes of 0x80 and more, so an ASCII line needs no copy.
  const bool ascii =
      std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    trimmed_ = trim_white_space(line);
  } else {
    decoded_ = platform::utf8_lossy(line);
    trimmed_ = trim_white_space(decoded_);
  }
}

}  // namespace serial_core::cas::detail
