// The byte rules for registry values and device properties.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/com_ports.hpp"
#include "platform/text.hpp"

namespace {

using namespace std::string_literals;

// UTF-16LE bytes of ASCII text, NULs included.
std::string utf16le(const std::string& ascii) {
  // Each ASCII character becomes its low byte followed by a zero high byte, so "COM3" gives 8
  // bytes. A NUL kept in an s-literal gives two zero bytes, one UTF-16 NUL unit.
  std::string bytes;
  for (char c : ascii) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  return bytes;
}

// One registry decoding case. bytes is the raw value data, multi_string selects list decoding, and
// expected is the UTF-8 result.
struct RegistryCase {
  std::string name;
  std::string bytes;
  bool multi_string;
  std::string expected;
};

TEST(RegistryValueText, DecodesUtf16AndDropsTrailingNuls) {
  // "odd byte count" is 8 bytes plus "X", 9 in all; the lone last byte is dropped, leaving "COM4".
  // Multi-strings come back joined by newlines. Bytes E9 00 are unit U+00E9, which becomes UTF-8
  // C3 A9. Bytes 00 D8 are unit 0xD800 with no low surrogate after it, so it becomes U+FFFD, EF BF
  // BD.
  const RegistryCase cases[] = {
      {"plain", utf16le("COM3\0"s), false, "COM3"},
      {"no terminator", utf16le("COM3"), false, "COM3"},
      {"several NULs", utf16le("COM33\0\0\0"s), false, "COM33"},
      {"empty", "", false, ""},
      {"only NULs", utf16le("\0\0"s), false, ""},
      {"odd byte count", utf16le("COM4") + "X", false, "COM4"},
      {"multi-string of one", utf16le("COM32\0\0"s), true, "COM32"},
      {"multi-string of two", utf16le("COM5\0COM6\0\0"s), true, "COM5\nCOM6"},
      {"non-ASCII", "C\0\xE9\0"s, false, "C\xC3\xA9"},
      {"unpaired surrogate", "C\0\x00\xD8"s, false, "C\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Puts the case name into any failure message from this loop pass.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::detail::registry_value_text(c.bytes, c.multi_string), c.expected);
  }
}

// UTF-16LE bytes of UTF-8 text, as the wide Windows calls hand it out.
std::string wide_bytes(const std::string& utf8) {
  std::string bytes;
  // Each UTF-16 unit is split low byte first. A character outside the BMP arrives as two surrogate
  // units, so it takes four bytes.
  for (const char16_t unit : platform::utf8_to_utf16(utf8)) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// returned is the byte size the read reports. text is what property_text must give for it, and
// first is what first_of_multi_string must give.
struct PropertyCase {
  std::string name;
  std::string buffer;  // the whole zeroed buffer after the read, UTF-16LE
  std::uint32_t returned;
  std::string text;
  std::string first;
};

// Imitates a zero-filled buffer after a read: data sits at the start and the rest stays zero bytes
// up to capacity.
std::string buffer_of(const std::string& data, std::size_t capacity) {
  std::string buffer(capacity, '\0');
  buffer.replace(0, data.size(), data);
  return buffer;
}

// Device properties come from the wide SetupAPI calls: the texts arrive as
// UTF-8 whatever the system's ANSI code page is.
TEST(DevicePropertyText, TakesTheReturnedSizeOrTheFirstStringAsUtf8) {
  // 64 'A's are 128 bytes with no NUL and no padding. The "size past the buffer" case reports 200,
  // yet expects the full text, so the size is held to the buffer length.
  const std::string full64 = std::string(64, 'A');
  // "Serielles USB-Gerät (COM4)" is 26 UTF-16 units. With the NUL that is 27 units, which is the
  // 54 bytes its case reports.
  const std::string german = "Serielles USB-Ger\xC3\xA4t (COM4)";
  // The units are 30 + NUL + 21 + NUL + final NUL, 54 units in all, which is the 108 bytes its
  // case reports.
  const std::string ids = "USB\\VID_1A86&PID_7523&REV_0264\0USB\\VID_1A86&PID_7523\0\0"s;
  // With "odd returned size" 7, property_text keeps 3 whole units, "COM", while
  // first_of_multi_string still reads up to the first NUL, "COM3". The Cyrillic and CJK text is 7
  // units plus a NUL, 16 bytes. "Waage " with an emoji is 6 + 2 surrogate units + NUL, 18 bytes.
  // For the ids, property_text keeps the inner NUL but drops the trailing ones;
  // first_of_multi_string stops at the first NUL.
  const PropertyCase cases[] = {
      {"text with its NUL", buffer_of(wide_bytes("COM3\0"s), 128), 10, "COM3", "COM3"},
      {"empty value", buffer_of("", 128), 0, "", ""},
      {"only a NUL", buffer_of(wide_bytes("\0"s), 128), 2, "", ""},
      {"no NUL stored", buffer_of(wide_bytes("COM3"), 128), 8, "COM3", "COM3"},
      {"size past the buffer", wide_bytes(full64), 200, full64, full64},
      {"odd returned size", buffer_of(wide_bytes("COM3"), 128), 7, "COM", "COM3"},
      {"German friendly name", buffer_of(wide_bytes(german + '\0'), 512), 54, german, german},
      {"Cyrillic and CJK",
       buffer_of(wide_bytes("\xD0\x9F\xD0\xBE\xD1\x80\xD1\x82 \xE4\xB8\xB2\xE5\x8F\xA3\0"s), 512), 16,
       "\xD0\x9F\xD0\xBE\xD1\x80\xD1\x82 \xE4\xB8\xB2\xE5\x8F\xA3",
       "\xD0\x9F\xD0\xBE\xD1\x80\xD1\x82 \xE4\xB8\xB2\xE5\x8F\xA3"},
      {"outside the BMP", buffer_of(wide_bytes("Waage \xF0\x9F\x98\x80\0"s), 512), 18,
       "Waage \xF0\x9F\x98\x80", "Waage \xF0\x9F\x98\x80"},
      {"unpaired surrogate", buffer_of("W\0\x00\xD8\0\0"s, 512), 6, "W\xEF\xBF\xBD", "W\xEF\xBF\xBD"},
      {"multi-string ids", buffer_of(wide_bytes(ids), 1024), 108,
       "USB\\VID_1A86&PID_7523&REV_0264\0USB\\VID_1A86&PID_7523"s, "USB\\VID_1A86&PID_7523&REV_0264"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions read the same buffer and the same reported size.
    EXPECT_EQ(platform::detail::property_text(c.buffer, c.returned), c.text);
    EXPECT_EQ(platform::detail::first_of_multi_string(c.buffer, c.returned), c.first);
  }
}

}  // namespace
