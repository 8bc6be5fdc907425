// The byte rules for registry values and device properties.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/com_ports.hpp"

namespace {

using namespace std::string_literals;

// UTF-16LE bytes of ASCII text, NULs included.
std::string utf16le(const std::string& ascii) {
  std::string bytes;
  for (char c : ascii) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  return bytes;
}

struct RegistryCase {
  std::string name;
  std::string bytes;
  bool multi_string;
  std::string expected;
};

TEST(RegistryValueText, DecodesUtf16AndDropsTrailingNuls) {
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
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::detail::registry_value_text(c.bytes, c.multi_string), c.expected);
  }
}

struct PropertyCase {
  std::string name;
  std::string buffer;  // the whole zeroed buffer after the read
  std::uint32_t returned;
  std::string text;
  std::string first;
};

std::string buffer_of(const std::string& data, std::size_t capacity) {
  std::string buffer(capacity, '\0');
  buffer.replace(0, data.size(), data);
  return buffer;
}

TEST(DevicePropertyText, TakesTheReturnedSizeOrTheFirstString) {
  const std::string full64(64, 'A');
  const PropertyCase cases[] = {
      {"text with its NUL", buffer_of("COM3\0"s, 64), 5, "COM3", "COM3"},
      {"empty value", buffer_of("", 64), 0, "", ""},
      {"only a NUL", buffer_of(""s, 64), 1, "", ""},
      {"no NUL stored", buffer_of("COM3", 64), 4, "COM3", "COM3"},
      {"size past the buffer", full64, 80, full64, full64},
      {"multi-string ids", buffer_of("USB\\VID_1A86&PID_7523&REV_0264\0USB\\VID_1A86&PID_7523\0\0"s, 512), 54,
       "USB\\VID_1A86&PID_7523&REV_0264\0USB\\VID_1A86&PID_7523\0"s, "USB\\VID_1A86&PID_7523&REV_0264"},
      {"invalid UTF-8 is kept as bytes", buffer_of("Waage \xB0\0"s, 256), 8, "Waage \xB0", "Waage \xB0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::detail::property_text(c.buffer, c.returned), c.text);
    EXPECT_EQ(platform::detail::first_of_multi_string(c.buffer, c.returned), c.first);
  }
}

}  // namespace
