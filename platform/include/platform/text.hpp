// Text conversions shared by the platform implementations and the layers above.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

/// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD (the
/// maximal-subpart rule, as most decoders do).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

/// The same decoding into a caller's buffer, for callers that must not
/// allocate: answers the decoded length; the text is in `out` only when that
/// length fits, otherwise `out` holds an unspecified prefix.
[[nodiscard]] std::size_t utf8_lossy_into(std::string_view bytes, std::span<char> out);

/// Appends the UTF-8 encoding of one code point (which must be a scalar value).
void append_utf8(std::string& out, char32_t code_point);

/// UTF-16 text (as Windows gives it) to UTF-8; unpaired surrogates become U+FFFD.
[[nodiscard]] std::string utf16_to_utf8_lossy(std::u16string_view text);

/// UTF-16 text to UTF-8; nothing when the text holds an unpaired surrogate.
[[nodiscard]] std::optional<std::string> utf16_to_utf8_strict(std::u16string_view text);

/// UTF-8 to UTF-16 (invalid input bytes become U+FFFD).
[[nodiscard]] std::u16string utf8_to_utf16(std::string_view text);

#ifdef _WIN32
[[nodiscard]] std::wstring utf8_to_wide(std::string_view text);
[[nodiscard]] std::string wide_to_utf8_lossy(std::wstring_view text);
[[nodiscard]] std::optional<std::string> wide_to_utf8_strict(std::wstring_view text);
#endif

}  // namespace platform

#include <filesystem>

namespace platform {

/// A path from UTF-8 text (on Windows `path(std::string)` would use the ANSI code page).
[[nodiscard]] std::filesystem::path utf8_path(std::string_view text);

/// A path as UTF-8 text.
[[nodiscard]] std::string path_utf8(const std::filesystem::path& path);

/// A path as UTF-8 text, every part that is not valid Unicode (invalid bytes on
/// Linux, unpaired surrogates on Windows) replaced by U+FFFD. For display and
/// names, not for opening the file again.
[[nodiscard]] std::string path_utf8_lossy(const std::filesystem::path& path);

}  // namespace platform
