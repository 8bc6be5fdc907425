// Full Unicode upper-casing of UTF-8 text, as the device filter compares names.
#pragma once

#include <string>
#include <string_view>

namespace support {

/// The full, locale-independent upper case of UTF-8 text: each code point is
/// replaced by its upper case from the Unicode tables, which may be longer than
/// one code point ("ß" becomes "SS", "ﬁ" becomes "FI", dotless "ı" becomes "I").
/// Invalid input sequences are first replaced by U+FFFD.
/// Thread safety: any thread.
[[nodiscard]] std::string to_upper_full(std::string_view text);

}  // namespace support
