// UTF-8 / UTF-16 conversions used on both systems.
#include "platform/text.hpp"

#include <algorithm>
#include <cstdint>

#include "support/utf8.hpp"

namespace platform {
namespace {

// U+FFFD in its three-byte UTF-8 form.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// The byte count follows the magnitude; e.g. U+00E9 is below 0x800, so it becomes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// The one lossy decoder: hands `piece` every run of the output in order, a
// valid sequence as it stands or the replacement character in place of an
// invalid one.
template <class Piece>
void for_each_lossy_piece(std::string_view bytes, Piece&& piece) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Fast path for runs of ASCII.
    std::size_t ascii = i;
    while (ascii < bytes.size() && static_cast<std::uint8_t>(bytes[ascii]) < 0x80) ++ascii;
    if (ascii > i) {
      piece(bytes.substr(i, ascii - i));
      i = ascii;
      continue;
    }
    // The loop moves on by `step.length` whether or not the sequence was valid, so one invalid
    // sequence becomes one U+FFFD.
    const support::Utf8Step step = support::decode_utf8_at(bytes, i);
    piece(step.valid ? bytes.substr(i, step.length) : kReplacement);
    i += step.length;
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // This is only a first guess: a replacement takes three bytes, so one invalid input byte grows
  // the output by two.
  out.reserve(bytes.size());
  for_each_lossy_piece(bytes, [&](std::string_view piece) { out.append(piece); });
  return out;
}

std::size_t utf8_lossy_into(std::string_view bytes, std::span<char> out) {
  std::size_t size = 0;
  for_each_lossy_piece(bytes, [&](std::string_view piece) {
    // A piece that does not fit is skipped but still counted, so the result is the full decoded
    // length and a caller can retry with a buffer of that size. A later, shorter piece may still
    // be copied past the gap, which is why the text is unspecified on overflow.
    if (size + piece.size() <= out.size()) std::copy(piece.begin(), piece.end(), out.begin() + size);
    size += piece.size();
  });
  return size;
}

namespace {
template <class Char>
std::optional<std::string> utf16_to_utf8(std::basic_string_view<Char> text, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast through char16_t keeps each unit within 0..0xFFFF for both char16_t and wchar_t
    // input.
    char32_t u = static_cast<char16_t>(text[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size()) {
      char32_t v = static_cast<char16_t>(text[i + 1]);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // E.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    // This reaches a high surrogate with no low one after it (even at the end of the text) and a
    // low surrogate that stands alone.
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (strict) return std::nullopt;
      out.append(kReplacement);
      continue;
    }
    append_utf8(out, u);
  }
  return out;
}
}  // namespace

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  // The dereference holds because the non-strict mode never answers nothing.
  return *utf16_to_utf8(text, false);
}

std::optional<std::string> utf16_to_utf8_strict(std::u16string_view text) {
  return utf16_to_utf8(text, true);
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const support::Utf8Step step = support::decode_utf8_at(text, i);
    const std::size_t n = step.length;
    char32_t cp = step.valid ? step.code_point : 0xFFFD;
    // E.g. 0x1F600 less 0x10000 is 0xF600, which splits into 0xD800 + 0x3D = 0xD83D and 0xDC00 +
    // 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

#ifdef _WIN32
std::wstring utf8_to_wide(std::string_view text) {
  std::u16string u = utf8_to_utf16(text);
  // wchar_t is 16 bits on Windows, so each UTF-16 unit is copied as one wide character.
  return std::wstring(u.begin(), u.end());
}
std::string wide_to_utf8_lossy(std::wstring_view text) {
  return *utf16_to_utf8(text, false);
}
std::optional<std::string> wide_to_utf8_strict(std::wstring_view text) {
  return utf16_to_utf8(text, true);
}
#endif

}  // namespace platform

namespace platform {

std::filesystem::path utf8_path(std::string_view text) {
  // Going through u8string makes the path read the bytes as UTF-8 and not in the ANSI code page.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace platform

namespace platform {

std::string path_utf8_lossy(const std::filesystem::path& path) {
#ifdef _WIN32
  // native() holds wide text on Windows and raw bytes elsewhere, so each system uses its own lossy
  // decoder.
  return wide_to_utf8_lossy(path.native());
#else
  return utf8_lossy(path.native());
#endif
}

}  // namespace platform
