// Full Unicode upper-casing over the generated mapping table.
#include "support/unicode_upper.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/text.hpp"
#include "support/utf8.hpp"
#include "unicode_upper_table.hpp"

namespace support {
namespace {

// Binary search of the mapping table, so lower_bound needs it sorted by code_point; returns null
// for a code point with no upper case, which the caller then copies unchanged.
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
  if (!is_valid_utf8(text)) {
    valid = platform::utf8_lossy(text);
    // From here the loop reads the lossy copy, so `valid` must outlive the loop.
    text = valid;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // ASCII needs no table: only 'a' to 'z' change, by the fixed offset, e.g. 'q' becomes 'Q'.
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      ++i;
      continue;
    }
    const std::size_t start = i;
    const Utf8Step step = decode_utf8_at(text, i);
    const char32_t cp = step.code_point;
    i += step.length;
    if (const auto* m = find_mapping(cp)) {
      // Zero entries are skipped, so a mapping shorter than the array writes only its real code
      // points.
      for (char32_t u : m->upper) {
        if (u != 0) platform::append_utf8(out, u);
      }
    } else {
      // Unmapped: the input bytes of this sequence are copied as they were, not re-encoded.
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace support
