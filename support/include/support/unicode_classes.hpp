// Unicode character classes used by the line patterns of the protocol recognisers.
#pragma once

namespace support {

/// A decimal digit of any script (general category Nd).
[[nodiscard]] bool is_unicode_digit(char32_t cp);
/// A white-space character (the Unicode White_Space property; line ends included).
[[nodiscard]] bool is_unicode_space(char32_t cp);
/// A word character: letters, marks, decimal digits, letter numbers, connector punctuation and
/// the join controls, as a Unicode-aware word boundary sees them.
[[nodiscard]] bool is_unicode_word(char32_t cp);

}  // namespace support
