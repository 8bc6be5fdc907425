// The inline line text of a reading.
#include "serial_core/serial/line_text.hpp"

#include <algorithm>
#include <ostream>

#include "platform/text.hpp"

namespace serial_core {

// Up to kInlineCapacity characters go into the inline array, longer text into spilled_. size_
// always holds the length, and spilled_ is emptied for short text.
void LineText::assign(std::string_view text) {
  size_ = text.size();
  if (size_ <= kInlineCapacity) {
    std::copy(text.begin(), text.end(), inline_.begin());
    spilled_.clear();
  } else {
    spilled_.assign(text);
  }
}

void LineText::assign_utf8_lossy(std::string_view bytes) {
  // When the size reported by the inline conversion exceeds the capacity, the text is converted a
  // second time into spilled_.
  size_ = platform::utf8_lossy_into(bytes, inline_);
  if (size_ <= kInlineCapacity) {
    spilled_.clear();
  } else {
    spilled_ = platform::utf8_lossy(bytes);
  }
}

std::ostream& operator<<(std::ostream& out, const LineText& text) {
  return out << text.view();
}

}  // namespace serial_core
