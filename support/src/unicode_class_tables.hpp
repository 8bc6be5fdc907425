// The generated code point tables of the Unicode character classes (scripts/gen_unicode_classes.py).
#pragma once

#include <cstddef>

namespace support::detail {

/// The code points `first` to `last`, both included.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

/// Decimal digits (general category Nd), sorted and disjoint.
extern const CodePointRange kDigits[];
extern const std::size_t kDigitsCount;
/// Word characters (Alphabetic, marks, Nd, connector punctuation, join controls), sorted and disjoint.
extern const CodePointRange kWordCharacters[];
extern const std::size_t kWordCharactersCount;

}  // namespace support::detail
