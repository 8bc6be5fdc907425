// UTF-8 / UTF-16 conversions used on both systems.
#include "platform/text.hpp"

#include <algorithm>
#include <cstdint>

namespace platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one sequence at `i`. Returns the number of bytes consumed and sets
// `cp`; on an invalid sequence returns the length of its maximal valid prefix
// (at least 1) and sets `valid` to false.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, bool& valid) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    valid = false;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      valid = false;
      return k;
    }
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t l = (k == 1) ? lo : 0x80;
    const std::uint8_t h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      valid = false;
      return k;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

}  // namespace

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
    char32_t cp = 0;
    bool valid = true;
    const std::size_t n = decode_one(bytes, i, cp, valid);
    piece(valid ? bytes.substr(i, n) : kReplacement);
    i += n;
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_lossy_piece(bytes, [&](std::string_view piece) { out.append(piece); });
  return out;
}

std::size_t utf8_lossy_into(std::string_view bytes, std::span<char> out) {
  std::size_t size = 0;
  for_each_lossy_piece(bytes, [&](std::string_view piece) {
    if (size + piece.size() <= out.size()) std::copy(piece.begin(), piece.end(), out.begin() + size);
    size += piece.size();
  });
  return size;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    bool valid = true;
    i += decode_one(bytes, i, cp, valid);
    if (!valid) return false;
  }
  return true;
}

namespace {
template <class Char>
std::optional<std::string> utf16_to_utf8(std::basic_string_view<Char> text, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = static_cast<char16_t>(text[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size()) {
      char32_t v = static_cast<char16_t>(text[i + 1]);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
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
    char32_t cp = 0;
    bool valid = true;
    std::size_t n = decode_one(text, i, cp, valid);
    if (!valid) cp = 0xFFFD;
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
  return wide_to_utf8_lossy(path.native());
#else
  return utf8_lossy(path.native());
#endif
}

}  // namespace platform
