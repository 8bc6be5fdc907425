// The generated full upper-case mapping table (see scripts/gen_unicode_upper.py).
#pragma once

#include <cstddef>

namespace support::detail {

/// One code point and its upper case of up to three code points (unused ones are 0).
struct UpperMapping {
  char32_t code_point;
  char32_t upper[3];
};

/// Sorted by code point; only code points whose upper case differs are listed.
extern const UpperMapping kUpperMappings[];
extern const std::size_t kUpperMappingCount;

}  // namespace support::detail
