// The byte rules that turn registry values and device properties into text.
#include <algorithm>

#include "platform/com_ports.hpp"
#include "platform/text.hpp"

namespace platform::detail {

namespace {

// UTF-16LE bytes as code units; an odd last byte is no unit and is dropped.
std::u16string utf16_units(std::string_view bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lo = static_cast<unsigned char>(bytes[2 * i]);
    const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    text[i] = static_cast<char16_t>(lo | (hi << 8));
  }
  return text;
}

}  // namespace

std::string registry_value_text(std::string_view bytes, bool multi_string) {
  std::u16string text = utf16_units(bytes);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  if (multi_string) std::replace(text.begin(), text.end(), u'\0', u'\n');
  return utf16_to_utf8_lossy(text);
}

std::string property_text(std::string_view buffer, std::uint32_t returned) {
  std::u16string text = utf16_units(buffer.substr(0, std::min<std::size_t>(returned, buffer.size())));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return utf16_to_utf8_lossy(text);
}

std::string first_of_multi_string(std::string_view buffer, std::uint32_t returned) {
  const std::u16string all = utf16_units(buffer);
  const std::size_t nul = all.find(u'\0');
  if (nul != std::u16string::npos) return utf16_to_utf8_lossy(std::u16string_view(all).substr(0, nul));
  return utf16_to_utf8_lossy(
      std::u16string_view(all).substr(0, std::min<std::size_t>(returned, buffer.size()) / 2));
}

}  // namespace platform::detail
