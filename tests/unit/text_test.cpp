// UTF-8 decoding with replacement, and the UTF-16 conversions.
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include "support/utf8.hpp"

namespace {

struct LossyCase {
  std::string input;
  std::string expected;
};

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  const std::string r = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"", ""},
      {"ST,GS,+  12.50kg", "ST,GS,+  12.50kg"},
      {"\xC3\xA9", "\xC3\xA9"},  // é stays
      {"\xB0", r},               // a lone Latin-1 degree sign
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},                           // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", r + r + r},               // encoded surrogate: each byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four-byte sequence stays
      {"\xC0\xAF", r + r},                       // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(platform::utf8_lossy(c.input), c.expected);
    EXPECT_EQ(support::is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(Utf16, RoundTripsAndFlagsUnpairedSurrogates) {
  EXPECT_EQ(platform::utf16_to_utf8_lossy(u"COM3 \u00e9"), "COM3 \xC3\xA9");
  EXPECT_EQ(platform::utf16_to_utf8_lossy(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_FALSE(platform::utf16_to_utf8_strict(std::u16string(1, char16_t(0xDC00))).has_value());
  EXPECT_EQ(platform::utf8_to_utf16("\xF0\x9F\x98\x80"), u"\U0001F600");
}

}  // namespace
