// The byte rules that turn registry values and device properties into text.
#include <algorithm>

#include "platform/com_ports.hpp"
#include "platform/text.hpp"

namespace platform::detail {

std::string registry_value_text(std::string_view bytes, bool multi_string) {
  // An odd last byte is no UTF-16 unit and is dropped.
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lo = static_cast<unsigned char>(bytes[2 * i]);
    const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    text[i] = static_cast<char16_t>(lo | (hi << 8));
  }
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  if (multi_string) std::replace(text.begin(), text.end(), u'\0', u'\n');
  return utf16_to_utf8_lossy(text);
}

std::string property_text(std::string_view buffer, std::uint32_t returned) {
  std::string_view text = buffer.substr(0, std::min<std::size_t>(returned, buffer.size()));
  // Only a NUL that is there is dropped: a value stored without one keeps its last character.
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return std::string(text);
}

std::string first_of_multi_string(std::string_view buffer, std::uint32_t returned) {
  const std::size_t nul = buffer.find('\0');
  if (nul != std::string_view::npos) return std::string(buffer.substr(0, nul));
  return std::string(buffer.substr(0, std::min<std::size_t>(returned, buffer.size())));
}

}  // namespace platform::detail
