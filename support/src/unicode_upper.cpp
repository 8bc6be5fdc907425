// Full Unicode upper-casing over the generated mapping table.
#include "support/unicode_upper.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/text.hpp"
#include "unicode_upper_table.hpp"

namespace support {
namespace {

// Decodes the sequence at `i` of text that is known to be valid UTF-8.
char32_t decode_valid(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

const detail::UpperMapping* find_mapping(char32_t cp) {
  const detail::UpperMapping* begin = detail::kUpperMappings;
  const detail::UpperMapping* end = begin + detail::kUpperMappingCount;
  const auto* it = std::lower_bound(
      begin, end, cp, [](const detail::UpperMapping& m, char32_t value) { return m.code_point < value; });
  return (it != end && it->code_point == cp) ? it : nullptr;
}

}  // namespace

std::string to_upper_full(std::string_view text) {
  // Device names are almost always ASCII; the table walk is for the rest.
  std::string valid;
  if (!platform::is_valid_utf8(text)) {
    valid = platform::utf8_lossy(text);
    text = valid;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = decode_valid(text, i);
    if (const auto* m = find_mapping(cp)) {
      for (char32_t u : m->upper) {
        if (u != 0) platform::append_utf8(out, u);
      }
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace support
