// Unicode character classes of the line patterns: decimal digits, white space and word characters.
// The digit and word tables are generated (unicode_class_tables.cpp); white space is short enough
// to spell out.
#include "support/unicode_classes.hpp"

#include <algorithm>
#include <iterator>
#include <span>

#include "unicode_class_tables.hpp"

namespace support {

using detail::CodePointRange;
using detail::kDigits;
using detail::kDigitsCount;
using detail::kWordCharacters;
using detail::kWordCharactersCount;

namespace {

bool in_table(std::span<const CodePointRange> table, char32_t cp) {
  auto it = std::upper_bound(table.begin(), table.end(), cp,
                             [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return it != table.begin() && cp <= std::prev(it)->last;
}

}  // namespace

bool is_unicode_digit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return in_table({kDigits, kDigitsCount}, cp);
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_unicode_word(char32_t cp) {
  if (cp < 0x80)
    return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || cp == '_';
  return in_table({kWordCharacters, kWordCharactersCount}, cp);
}

}  // namespace support
