// Trimming and the decimal number rule that every weight parser shares.
#pragma once

#include <optional>
#include <string_view>

namespace support {

/// The text without Unicode white space (the White_Space property: TAB to CR,
/// space, NEL, NBSP, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
/// U+3000) at either end. Bytes that are not valid UTF-8 are never trimmed.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

/// The weight number of a text: trimmed at both ends, every leading '+'
/// removed, trimmed again, then read in full as a decimal number (optional
/// sign, digits with at most one point, optional exponent). Nothing when no
/// text is left, when it is not such a number (so "inf", "nan" and hexadecimal
/// forms are refused), or when its value is too large for a finite double;
/// a value too small for a double reads as zero of its sign.
/// Thread safety: any thread.
[[nodiscard]] std::optional<double> read_decimal_number(std::string_view text);

}  // namespace support
