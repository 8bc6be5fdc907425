// Full Unicode upper-casing: expansions, non-ASCII letters, what must stay.
#include "support/unicode_upper.hpp"

#include <gtest/gtest.h>

namespace {

struct UpperCase {
  const char* input;
  const char* expected;
};

TEST(ToUpperFull, MapsByTheFullUnicodeTables) {
  // clang-format off
  const UpperCase cases[] = {
      {"", ""},
      {"usb\\vid_1a86&pid_7523", "USB\\VID_1A86&PID_7523"},
      {"Stra\u00DFe", "STRASSE"},                     // sharp s expands
      {"\uFB01le", "FILE"},                            // fi ligature expands
      {"\uFB03", "FFI"},                               // ffi ligature: three code points
      {"\uFB06-link", "ST-LINK"},                      // st ligature
      {"ardu\u0131no", "ARDUINO"},                     // dotless i becomes plain I
      {"\u0131\u0069", "II"},                          // no Turkish locale rule for i
      {"\u0130", "\u0130"},                            // capital I with dot stays
      {"\u017F", "S"},                                 // long s
      {"\u00B5", "\u039C"},                            // micro sign becomes Greek capital mu
      {"\u00FF", "\u0178"},                            // y with diaeresis leaves Latin-1
      {"\u01C5", "\u01C4"},                            // title case digraph
      {"\u0149", "\u02BCN"},                           // n preceded by apostrophe
      {"\u01F0", "J\u030C"},                           // j with caron: base letter plus mark
      {"\u0390", "\u0399\u0308\u0301"},                // three code points
      {"\U00010428", "\U00010400"},                    // Deseret, four-byte sequences
      {"\uFF41", "\uFF21"},                            // fullwidth stays fullwidth
      {"\u00E9t\u00E9 \u00C9T\u00C9", "\u00C9T\u00C9 \u00C9T\u00C9"},
      {"1\xFF" "a", "1\xEF\xBF\xBD" "A"},              // invalid byte replaced
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(support::to_upper_full(c.input), c.expected);
  }
}

}  // namespace
