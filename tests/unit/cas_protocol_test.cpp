// The CAS line protocol: format decision, sanitising, the number rule and
// one table of lines per parser, plus a comparison of the hand-written
// matchers with a regular-expression engine over generated lines.
#include "serial_core/drivers/cas/cas_protocol.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "common/cas_regex_reference.hpp"
#include "common/reading_want.hpp"
#include "common/test_frames.hpp"
#include "platform/text.hpp"
#include "support/decimal_text.hpp"
#include "support/logger.hpp"

namespace {

using serial_core::CasProtocol;
using serial_core::ScaleFormat;
using serial_core::ScaleReading;
using serial_core::WeightType;
using test_support::expect_reading;
using test_support::rice_lake_frame;
using Want = test_support::ReadingWant;

// These short names are used for the weight types in the expected readings below.
constexpr WeightType kGross = WeightType::Gross;
constexpr WeightType kNet = WeightType::Net;
constexpr WeightType kTare = WeightType::Tare;
constexpr WeightType kUnknown = WeightType::Unknown;

// Holds a line and the reading one parser must return for it; an empty want means that parser must
// reject the line.
struct Case {
  std::string line;
  std::optional<Want> want;
};

/// A CI2001A line: status, type, byte 6, byte 7, 8-byte weight field, 2-byte unit field, tail.
std::string ci2001a(std::string_view status, std::string_view type, char b6, char b7, std::string_view weight,
                    std::string_view unit, std::string_view tail = "\r\x03") {
  // The fields before the tail add up to 2+1+2+1+2+1+8+1+2 = 20 bytes, which is why the case with
  // an empty tail is still long enough for CI2001A.
  std::string line;
  line.append(status).append(",").append(type).append(",");
  line.push_back(b6);
  line.push_back(b7);
  line.append(",").append(weight).append(" ").append(unit).append(tail);
  return line;
}

TEST(CasFormatNames, CodesAndNamesRoundTrip) {
  const std::pair<ScaleFormat, std::string_view> rows[] = {
      {ScaleFormat::Unknown, "Unknown"},
      {ScaleFormat::CI2001A, "CI2001A"},
      {ScaleFormat::ContinuousStandard, "ContinuousStandard"},
      {ScaleFormat::ContinuousSimple, "ContinuousSimple"},
      {ScaleFormat::CIProtocol, "CIProtocol"},
      {ScaleFormat::PRProtocol, "PRProtocol"},
      {ScaleFormat::RiceLakeIQ, "RiceLakeIQ"},
      {ScaleFormat::Generic, "Generic"},
  };
  // Besides the name round-trip, the enum values must run from 0 to 7 in this row order; the seen
  // array in the matcher test depends on that.
  int code = 0;
  for (const auto& [format, name] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(static_cast<int>(format), code++);
    EXPECT_EQ(serial_core::format_name(format), name);
    EXPECT_EQ(serial_core::format_from_name(name), format);
  }
  // Name lookup is case-sensitive, so lower-case "generic" is not found.
  EXPECT_FALSE(serial_core::format_from_name("generic").has_value());
  EXPECT_EQ(static_cast<int>(WeightType::Gross), 0);
  EXPECT_EQ(static_cast<int>(WeightType::Unknown), 3);
  // A default reading is empty, zero, false and Unknown in every field.
  const ScaleReading empty;
  EXPECT_TRUE(empty.raw.empty() && empty.unit.empty() && empty.weight == 0.0 && !empty.stable &&
              !empty.in_range && empty.weight_type == kUnknown && empty.format == ScaleFormat::Unknown &&
              empty.ci2001a_byte6 == 0 && empty.ci2001a_byte7 == 0);
}

TEST(CasDetectFormat, FirstRuleThatHoldsDecides) {
  // The rows pin the order of the rules. A 20-byte frame with byte 7 at 0x80 or above and a known
  // status is CI2001A; one byte short, byte 7 below 0x80 or an unknown status falls through to the
  // text rules, and a blank, empty or unreadable line is Unknown.
  const std::pair<std::string, ScaleFormat> rows[] = {
      {"", ScaleFormat::Unknown},
      {"abc", ScaleFormat::Unknown},
      {"   ", ScaleFormat::Unknown},
      {rice_lake_frame(' ', "  12.50", 'K', 'G', ' '), ScaleFormat::RiceLakeIQ},
      {rice_lake_frame(' ', "  12.50", 'X', 'G', ' '), ScaleFormat::Generic},  // unit letter not allowed
      {rice_lake_frame(' ', "  12.50", 'K', 'T', ' '), ScaleFormat::Generic},  // byte 10 not N or G
      {rice_lake_frame(' ', "  12.50", 'K', 'G', ' ').substr(0, 11), ScaleFormat::Generic},
      {ci2001a("ST", "GS", '0', '\x80', "  12.345", "kg"), ScaleFormat::CI2001A},
      {ci2001a("OL", "TW", '0', '\xFF', "  12.345", "kg"), ScaleFormat::CI2001A},
      // Byte 7 below 0x80: the text tests decide instead.
      {ci2001a("ST", "GS", '0', 'A', "  12.345", "kg"), ScaleFormat::ContinuousStandard},
      // The frame without the CR LF that the line reader strips: 20 bytes are enough.
      {ci2001a("ST", "GS", '0', '\x80', "  12.345", "kg", ""), ScaleFormat::CI2001A},
      {ci2001a("ST", "GS", '0', '\x80', "  12.345", "kg").substr(0, 19), ScaleFormat::ContinuousStandard},
      {ci2001a("XX", "GS", '0', '\x80', "  12.345", "kg"), ScaleFormat::Generic},
      {"ST,GS,+0012.34kg", ScaleFormat::PRProtocol},
      {"US,NT, - 05", ScaleFormat::PRProtocol},
      {"  ST,GS,+0012.34kg", ScaleFormat::PRProtocol},                    // the tests trim
      {"\xC2\xA0ST,GS,+0012.34kg\xE3\x80\x80", ScaleFormat::PRProtocol},  // Unicode blanks trimmed
      {"\xA0ST,GS,+0012.34kg", ScaleFormat::Generic},                     // a lone byte is no blank
      {"OL,GS,+0012.34kg", ScaleFormat::ContinuousStandard},              // OL is not PR
      {"ST,GS,+1012.34kg", ScaleFormat::ContinuousStandard},              // no leading zero
      {"ST,GS,+0.5kg", ScaleFormat::ContinuousStandard},                  // zero, then no digit
      {"OL,GS,+  12.34kg", ScaleFormat::ContinuousStandard},
      {"ST,GS,12.34kg", ScaleFormat::ContinuousStandard},
      {"ST, \tTW,", ScaleFormat::ContinuousStandard},
      {"US,,NT,,-1.5,,lb", ScaleFormat::Generic},  // tests see the commas uncollapsed
      {"st,gs,+0012.34kg", ScaleFormat::Generic},  // case matters
      {"W-012345", ScaleFormat::CIProtocol},
      {"W+01234", ScaleFormat::Generic},
      {"w-012345", ScaleFormat::Generic},
      {"+ 12.5 kg", ScaleFormat::ContinuousSimple},
      {"-\t7", ScaleFormat::ContinuousSimple},
      {"+.5", ScaleFormat::Generic},  // no digit right after the sign and blanks
      {"Gross 12.5 KG", ScaleFormat::Generic},
      {"x\nW+123456", ScaleFormat::Generic},  // '^' is the start of the text, not of a line
      {"\xFF\xFE", ScaleFormat::Unknown},
      {"\xD9\xA1\xD9\xA2", ScaleFormat::Unknown},  // Arabic-Indic digits are not \d here
  };
  for (const auto& [line, format] : rows) {
    SCOPED_TRACE(testing::PrintToString(line));
    EXPECT_EQ(CasProtocol::detect_format(line), format);
  }
}

TEST(CasSanitize, KeepsPrintableAsciiAndCollapsesCommas) {
  // Only printable ASCII plus CR and LF survive; tab, control bytes and non-ASCII bytes are
  // dropped. Runs of commas collapse to one, including two commas that a dropped byte brought
  // together.
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"ST,GS,+  12.34kg", "ST,GS,+  12.34kg"},
      {"US,,NT,,,-1.5,,lb", "US,NT,-1.5,lb"},
      {"a\tb\x01"
       "c\x7F"
       "d\r\n",
       "abcd\r\n"},
      {"12\xEF\xBF\xBD"
       "5\xC2\xB0",
       "125"},          // the replacement character and a degree sign go
      {",\x01,", ","},  // a dropped byte joins two commas
      {"~ !", "~ !"},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(CasProtocol::sanitize_line(in), out);
  }
}

TEST(DecimalNumber, ReadsDecimalTextOnly) {
  // Repeated '+' signs, even with blanks between them, may be followed by one '-'. By contrast
  // "-+", "--" and a blank after '-' fail. Infinity, NaN, hex and overflow are rejected, underflow
  // reads as 0, and multi-byte blanks around the number are trimmed.
  const std::pair<std::string, std::optional<double>> rows[] = {
      {"12.5", 12.5},
      {"  -12.5 ", -12.5},
      {"+12.5", 12.5},
      {"++ +12.5", 12.5},
      {"+-5", -5.0},
      {"-+5", std::nullopt},
      {"--5", std::nullopt},
      {"12.", 12.0},
      {".5", 0.5},
      {".", std::nullopt},
      {"", std::nullopt},
      {" + ", std::nullopt},
      {"1e3", 1000.0},
      {"1.E-2", 0.01},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"- 12", std::nullopt},
      {"12 5", std::nullopt},
      {"inf", std::nullopt},
      {"-infinity", std::nullopt},
      {"NaN", std::nullopt},
      {"0x1A", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1e999", std::nullopt},
      {"-1e400", std::nullopt},
      {"1e-999", 0.0},
      {"0e99999", 0.0},
      {"\xC2\xA0"
       "7\xE2\x80\x80",
       7.0},
      {"7\xC2", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(support::read_decimal_number(text), want);
  }
}

// Short decimals are read on a path of their own; it rounds as the general parser does.
TEST(DecimalNumber, ShortDecimalsRoundAsTheGeneralParser) {
  // The fixed seed makes the 20000 cases repeatable. When point equals n, no '.' is written, so
  // whole numbers are covered as well as ones that start with '.'.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> digit(0, 9);
  std::uniform_int_distribution<int> length(1, 17);
  for (int i = 0; i < 20000; ++i) {
    const int n = length(rng);
    std::string text = (i % 2 == 0) ? "-" : "";
    const int point = std::uniform_int_distribution<int>(0, n)(rng);
    for (int k = 0; k < n; ++k) {
      if (k == point) text.push_back('.');
      text.push_back(static_cast<char>('0' + digit(rng)));
    }
    SCOPED_TRACE(text);
    double want = 0.0;
    // std::from_chars is the reference, and it must consume the whole text.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
    ASSERT_EQ(ec, std::errc());
    ASSERT_EQ(end, text.data() + text.size());
    const auto got = support::read_decimal_number(text);
    ASSERT_TRUE(got.has_value());
    // The sign bit is checked on its own because -0.0 == 0.0; a text such as "-0.0" must still
    // give negative zero.
    EXPECT_EQ(std::signbit(*got), std::signbit(want));
    EXPECT_EQ(*got, want);
  }
}

TEST(TrimWhiteSpace, TrimsUnicodeBlanksButNotBrokenBytes) {
  // Whole multi-byte blanks are trimmed at both ends. A lone non-ASCII byte or a zero-width
  // character is kept, and so is a broken byte even when a whole blank follows it.
  const std::pair<std::string, std::string> rows[] = {
      {" \t\r\n\v\fa b\f", "a b"},
      {"\xC2\x85\xC2\xA0x\xE2\x80\xAF\xE3\x80\x80", "x"},
      {"\xE1\x9A\x80x\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x81\x9F", "x"},
      {"\xA0x\xA0", "\xA0x\xA0"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"x\xE2\xE2\x80\x80", "x\xE2"},      // a whole blank after a broken byte goes, the broken byte stays
      {"", ""},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(support::trim_white_space(in), out);
  }
}

TEST(CasParseCi2001a, FixedColumns) {
  // Status ST gives stable and in range, US in range only and OL neither. Type GS, NT or TW gives
  // gross, net or tare, and any other type gives unknown. The unit field is trimmed ("g " becomes
  // "g"), and short, blank or empty tails are all accepted.
  const Case cases[] = {
      {ci2001a("ST", "GS", '1', '\x80', "  12.345", "kg"), Want{12.345, "kg", true, true, kGross}},
      {ci2001a("US", "NT", '1', '\x80', " -12.345", "lb"), Want{-12.345, "lb", false, true, kNet}},
      {ci2001a("OL", "TW", '1', '\x80', "+0012.34", "g "), Want{12.34, "g", false, false, kTare}},
      {ci2001a("ST", "XX", '1', '\x80', "    1e-1", " t"), Want{0.1, "t", true, true, kUnknown}},
      {ci2001a("ST", "GS", '1', '\x80', "  12.345", "kg").substr(0, 19), std::nullopt},
      {ci2001a("ST", "GS", '1', '\x80', "  12.345", "kg", "  "), Want{12.345, "kg", true, true, kGross}},
      {ci2001a("ST", "GS", '1', '\x80', "  12.345", "kg", " "), Want{12.345, "kg", true, true, kGross}},
      {ci2001a("ST", "GS", '1', '\x80', "  12.345", "kg", ""), Want{12.345, "kg", true, true, kGross}},
      {ci2001a("ST", "GS", '1', '\x80', "  12,345", "kg"), std::nullopt},
      {ci2001a("ST", "GS", '1', '\x80', "        ", "kg"), std::nullopt},
      {ci2001a("ST", "GS", '1', '\x80', "- 12.345", "kg"), std::nullopt},
      {ci2001a("ST", "GS", '1', '\x80', "  12.34\xB0", "kg"), std::nullopt},  // field not UTF-8
      {ci2001a("ST", "GS", '1', '\x80', "  12.345", "\xC2\xB0"),
       Want{12.345, "\xC2\xB0", true, true, kGross}},
      {ci2001a("ST", "GS", '1', '\x80', "  12.345", "k\xC2"), std::nullopt},  // unit not UTF-8
      {ci2001a("ST", "GS", '1', '\x80', "     inf", "kg"), std::nullopt},
      {ci2001a("ST", "GS", '1', '\x80', "   1e999", "kg"), std::nullopt},  // no infinite weights
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    expect_reading(CasProtocol::parse_ci2001a(c.line), c.want);
  }
  // Bytes 6 and 7 survive as received, and the raw text is the lossy decoding.
  const std::string line = ci2001a("ST", "GS", '\x05', '\xA4', "  12.345", "kg");
  // parse_bytes detects the format first; byte 7 here is 0xA4, at or above 0x80, so the line is
  // read as CI2001A.
  const auto reading = CasProtocol::parse_bytes(line);
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->format, ScaleFormat::CI2001A);
  EXPECT_EQ(reading->ci2001a_byte6, 0x05);
  EXPECT_EQ(reading->ci2001a_byte7, 0xA4);
  // raw differs from the bytes because a lone 0xA4 is not valid UTF-8 and is replaced in the lossy
  // decoding.
  EXPECT_EQ(reading->raw, platform::utf8_lossy(line));
  EXPECT_NE(reading->raw, line);
}

TEST(CasParseRiceLake, FixedColumnsWithTrimmedWeightField) {
  const Case cases[] = {
      // A right-aligned negative field reads after trimming.
      {rice_lake_frame('-', "  12.50", 'K', 'G', ' '), Want{-12.5, "kg", true, true, kGross}},
      {rice_lake_frame('-', "0012.50", 'K', 'G', ' '), Want{-12.5, "kg", true, true, kGross}},
      {rice_lake_frame(' ', "   0.00", 'L', 'N', 'M'), Want{0.0, "lb", false, true, kNet}},
      {rice_lake_frame('+', "  12.50", 'G', 'G', 'O'), Want{12.5, "g", false, false, kGross}},
      {rice_lake_frame(' ', "  12.50", 'O', 'N', 'I'), Want{12.5, "oz", false, false, kNet}},
      {rice_lake_frame(' ', "  12.50", 'T', 'G', ' '), Want{12.5, "t", true, true, kGross}},
      {rice_lake_frame(' ', "  12.50", ' ', 'N', ' '), Want{12.5, "", true, true, kNet}},
      {rice_lake_frame('^', "garbage", 'K', 'G', ' '), Want{0.0, "", false, false, kUnknown}},
      {rice_lake_frame(']', "  12.50", 'K', 'N', ' '), Want{0.0, "", false, false, kUnknown}},
      {rice_lake_frame('-', "  -12.5", 'K', 'G', ' '), std::nullopt},  // two signs
      {rice_lake_frame('-', "  12 50", 'K', 'G', ' '), std::nullopt},
      {rice_lake_frame(' ', "       ", 'K', 'G', ' '), std::nullopt},
      {rice_lake_frame(' ', "  12.5\xB0", 'K', 'G', ' '), std::nullopt},
      {rice_lake_frame(' ', "  12.50", 'K', 'G', ' ').substr(0, 11), std::nullopt},
      {rice_lake_frame(' ', "  12.50", 'K', 'G', ' ', '\x03'), std::nullopt},
      {rice_lake_frame(' ', "  12.50", 'K', 'G', ' ') + "\x03 trailer", Want{12.5, "kg", true, true, kGross}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    expect_reading(CasProtocol::parse_rice_lake_iq(c.line), c.want);
  }
}

TEST(CasParsePr, StatusTypeSignedWeight) {
  // A leading zero must follow the sign or blank, with blanks allowed between them. The unit is
  // the word that follows the number, "k_g1" here, and the rest is ignored. Every row gives weight
  // type Unknown, and a leading blank is rejected because this parser does not trim.
  const Case cases[] = {
      {"ST,GS,+0012.34kg", Want{12.34, "kg", true, true, kUnknown}},
      {"US,NT,-  012.5 lb", Want{-12.5, "lb", false, true, kUnknown}},
      {"ST,TW, 0012.34", Want{12.34, "", true, true, kUnknown}},
      {"ST,GS,+0012.34.5kg", std::nullopt},
      {"ST,GS,+..kg", std::nullopt},
      {"ST,GS,+kg", std::nullopt},
      {" ST,GS,+0012.34kg", std::nullopt},  // not trimmed
      {"OL,GS,+0012.34kg", std::nullopt},
      {"ST,GS,+0012.34 k_g1 rest", Want{12.34, "k_g1", true, true, kUnknown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    expect_reading(CasProtocol::parse_pr_protocol(c.line), c.want);
  }
}

TEST(CasParseContinuousStandard, StatusTypeSignedWeight) {
  // The unit must follow the number directly or after blanks; in "US,NT,-1.5,lb" a comma cuts it
  // off, so the unit is empty. A CR counts as a blank before the number, and the type must be GS,
  // NT or TW.
  const Case cases[] = {
      {"OL,GS,+  12.34kg", Want{12.34, "kg", false, false, kUnknown}},
      {"ST,GS,12.34kg", Want{12.34, "kg", true, true, kUnknown}},
      {"US,NT,-1.5,lb", Want{-1.5, "", false, true, kUnknown}},
      {"ST,TW,\r12", Want{12.0, "", true, true, kUnknown}},
      {"ST,GS,", std::nullopt},
      {"ST,GS,-", std::nullopt},
      {"ST,GS,.", std::nullopt},
      {"ST,XX,12", std::nullopt},
      {" OL,GS,+  12.34kg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    expect_reading(CasProtocol::parse_continuous_standard(c.line), c.want);
  }
}

TEST(CasParseCi, SixDigitsInThousandths) {
  // Six digits are read as thousandths, so "012345" gives 12.345, and a seventh digit is ignored,
  // so "1234567" gives 123.456. Blanks around the line and a trailing unit are accepted, but the
  // unit is not reported.
  const Case cases[] = {
      {"W-012345", Want{-12.345, "", true, true, kUnknown}},
      {"  W+000001kg  ", Want{0.001, "", true, true, kUnknown}},
      {"W+1234567", Want{123.456, "", true, true, kUnknown}},
      {"W+01234", std::nullopt},
      {"W 012345", std::nullopt},
      {"xW+012345", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    expect_reading(CasProtocol::parse_ci_protocol(c.line), c.want);
  }
}

TEST(CasParseContinuousSimple, SignWeightUnit) {
  // A sign is required, so "12.5" fails. "+.5" parses here even though detect_format calls that
  // line Generic, so parse_bytes never sends it to this parser.
  const Case cases[] = {
      {"+ 12.5 kg", Want{12.5, "kg", true, true, kUnknown}},
      {"  -3lb ", Want{-3.0, "lb", true, true, kUnknown}},
      {"+.5", Want{0.5, "", true, true, kUnknown}},
      {"-1.2.3 kg", std::nullopt},
      {"+ kg", std::nullopt},
      {"12.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    expect_reading(CasProtocol::parse_continuous_simple(c.line), c.want);
  }
}

TEST(CasParseGeneric, FirstNumberAndUnitAsWritten) {
  // The first number is read with its repeated signs folded ("--7" gives -7) and stops before an
  // exponent. A unit counts only at the start of the next word and is kept in its written case,
  // cut to the unit ("kgs" gives "kg"). A unit after a prefix ("xkg") or after an exponent gives
  // an empty unit.
  const Case cases[] = {
      {"Gross 12.5 KG", Want{12.5, "KG", true, true, kUnknown}},
      {"net 12.5t", Want{12.5, "t", true, true, kUnknown}},
      {"US,NT,-1.5,lb", Want{-1.5, "", true, true, kUnknown}},
      {"N +7 Oz", Want{7.0, "Oz", true, true, kUnknown}},
      {"--7.g", Want{-7.0, "g", true, true, kUnknown}},
      {"+-7", Want{-7.0, "", true, true, kUnknown}},
      {"12.5 kgs", Want{12.5, "kg", true, true, kUnknown}},
      {"12.5 Lbx", Want{12.5, "Lb", true, true, kUnknown}},
      {"12.5 gram", Want{12.5, "g", true, true, kUnknown}},
      {"12.5 xkg", Want{12.5, "", true, true, kUnknown}},
      {"12.5e3 kg", Want{12.5, "", true, true, kUnknown}},
      {"1.2.3", Want{1.2, "", true, true, kUnknown}},
      {"no digits", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    expect_reading(CasProtocol::parse_generic(c.line), c.want);
  }
}

TEST(CasParseBytes, WholeLines) {
  struct Row {
    std::string line;
    ScaleFormat format;
    std::optional<Want> want;
  };
  // Detection sees the raw line and parsing sees the sanitised one. "US,,NT,,-1.5,,lb" is detected
  // as Generic, and its commas are collapsed before parsing. The untrimmed PR line is detected but
  // rejected, and "1e999" reads as 1.0 because the generic parser stops at 'e'.
  const Row rows[] = {
      {"ST,GS,+0012.34kg", ScaleFormat::PRProtocol, Want{12.34, "kg", true, true, kUnknown}},
      {"OL,GS,+  12.34kg", ScaleFormat::ContinuousStandard, Want{12.34, "kg", false, false, kUnknown}},
      {"ST,GS,12.34kg", ScaleFormat::ContinuousStandard, Want{12.34, "kg", true, true, kUnknown}},
      {"US,,NT,,-1.5,,lb", ScaleFormat::Generic, Want{-1.5, "", true, true, kUnknown}},
      {"W-012345", ScaleFormat::CIProtocol, Want{-12.345, "", true, true, kUnknown}},
      {"+ 12.5 kg", ScaleFormat::ContinuousSimple, Want{12.5, "kg", true, true, kUnknown}},
      {"Gross 12.5 KG", ScaleFormat::Generic, Want{12.5, "KG", true, true, kUnknown}},
      {"net 12.5t", ScaleFormat::Generic, Want{12.5, "t", true, true, kUnknown}},
      {rice_lake_frame('^', "  12.50", 'K', 'G', ' '), ScaleFormat::RiceLakeIQ,
       Want{0, "", false, false, kUnknown}},
      {rice_lake_frame('-', "  12.50", 'K', 'G', ' '), ScaleFormat::RiceLakeIQ,
       Want{-12.5, "kg", true, true, kGross}},
      {rice_lake_frame('-', "0012.50", 'K', 'G', ' '), ScaleFormat::RiceLakeIQ,
       Want{-12.5, "kg", true, true, kGross}},
      {" ST,GS,+0012.34kg", ScaleFormat::PRProtocol, std::nullopt},
      // Characters outside printable ASCII vanish before parsing.
      {"ST,GS,+00\xB0"
       "12.34\tkg",
       ScaleFormat::PRProtocol, Want{12.34, "kg", true, true, kUnknown}},
      {"\xC2\xA0+ 12.5 kg", ScaleFormat::ContinuousSimple, Want{12.5, "kg", true, true, kUnknown}},
      {"Gross 1e999 kg", ScaleFormat::Generic, Want{1.0, "", true, true, kUnknown}},
      {"abc", ScaleFormat::Unknown, std::nullopt},
      {"", ScaleFormat::Unknown, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.line));
    EXPECT_EQ(CasProtocol::detect_format(row.line), row.format);
    const auto reading = CasProtocol::parse_bytes(row.line);
    expect_reading(reading, row.want);
    if (reading) {
      EXPECT_EQ(reading->format, row.format);
      EXPECT_EQ(reading->raw, platform::utf8_lossy(row.line));  // as received, not sanitised
    }
  }
}

// Lines longer than the parser's inline and stack buffers read as short ones do.
TEST(CasParseBytes, LongLinesReadAsTheRegularExpressionsDo) {
  namespace ref = test_support::cas_reference;
  // Each row is between roughly 80 and 400 bytes long. The regular-expression reference supplies
  // both the expected format and the expected reading.
  const std::string rows[] = {
      "ST,GS,+0" + std::string(300, '0') + "12.34kg",
      "OL,GS,+" + std::string(70, ' ') + "12.34kg",
      "+ " + std::string(300, '1') + ".5 " + std::string(80, 'k'),
      "W-012345" + std::string(300, ' '),
      std::string(100, '\xFF') + " 12.5 kg",
      "Gross" + std::string(90, '\xB0') + "12.5 kg" + std::string(90, ','),
      std::string(400, 'x'),
  };
  for (const auto& line : rows) {
    SCOPED_TRACE(testing::PrintToString(line));
    EXPECT_EQ(CasProtocol::detect_format(line), ref::detect_format(line));
    const auto reading = CasProtocol::parse_bytes(line);
    EXPECT_EQ(reading, ref::parse_bytes(line));
    if (reading) {
      EXPECT_EQ(reading->raw, platform::utf8_lossy(line));
    }
  }
}

TEST(CasParseBytes, LogsOnlyLinesOfNoKnownFormat) {
  // Only the two lines of no known format are logged, each with its byte count (3 for "abc" and 0
  // for the empty line). The untrimmed PR line is detected, then rejected without a log record.
  support::logger::DeferredCapture capture;
  EXPECT_FALSE(CasProtocol::parse_bytes("abc").has_value());
  EXPECT_FALSE(CasProtocol::parse_bytes("").has_value());
  EXPECT_FALSE(CasProtocol::parse_bytes(" ST,GS,+0012.34kg").has_value());  // known format, silent
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.records()[0].level, support::logger::Level::Debug);
  EXPECT_EQ(capture.records()[0].target, "serial_core::cas_protocol");
  EXPECT_EQ(capture.records()[0].message, "CAS parse failed for line (3 bytes)");
  EXPECT_EQ(capture.records()[1].message, "CAS parse failed for line (0 bytes)");
}

// Lines built from the characters the patterns care about, with blanks,
// control bytes and broken or wide UTF-8 mixed in.
std::string random_line(std::mt19937& rng) {
  // Each line is one prefix chosen uniformly plus 0 to 12 pieces, so the prefixes push many lines
  // toward the opening of a particular format.
  static const std::string_view kPrefixes[] = {
      "",  "ST,", "US,", "OL,",      "ST,GS,",   "US, NT,",    "OL,TW,",   "W",       "W+",     "W-0",
      "+", "-",   " ",   "\xC2\xA0", "ST,GS,+0", "US,NT, - 0", "OL,TW,-0", "W+01234", "W-12345"};
  static const std::string_view kPieces[] = {"0",        "1",
                                             "9",        "00",
                                             "12",       ".",
                                             ",",        ",,",
                                             "+",        "-",
                                             " ",        "\t",
                                             "\r",       "\n",
                                             "S",        "T",
                                             "U",        "O",
                                             "L",        "G",
                                             "N",        "W",
                                             "k",        "K",
                                             "g",        "b",
                                             "t",        "z",
                                             "e",        "_",
                                             "x",        "\xFF",
                                             "\xC2\xA0", "\xE3\x80\x80",
                                             "\xD9\xA1", "\xB0",
                                             "\x01",     "GS",
                                             "NT",       "TW",
                                             "kg",       "lb",
                                             "oz"};
  std::uniform_int_distribution<std::size_t> prefix(0, std::size(kPrefixes) - 1);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(0, 12);
  std::string line(kPrefixes[prefix(rng)]);
  for (int n = length(rng); n > 0; --n) line.append(kPieces[piece(rng)]);
  return line;
}

TEST(CasMatchers, AnswerAsTheRegularExpressionsDo) {
  namespace ref = test_support::cas_reference;
  std::mt19937 rng(20240611);
  // Counts lines by detected format, indexed by the enum value that the name test pins to 0
  // through 7.
  int seen[8] = {};
  for (int i = 0; i < 20000; ++i) {
    const std::string line = random_line(rng);
    SCOPED_TRACE(testing::PrintToString(line));
    const ScaleFormat format = CasProtocol::detect_format(line);
    ASSERT_EQ(format, ref::detect_format(line));
    ++seen[static_cast<int>(format)];
    const auto got = CasProtocol::parse_bytes(line);
    const auto want = ref::parse_bytes(line);
    ASSERT_EQ(got, want);
    // The text parsers are also compared on the sanitised line directly, as
    // each would see it whatever format the line was recognised as.
    const std::string text = CasProtocol::sanitize_line(line);
    // Each text parser sees the sanitised line whatever format it was detected as, so lines that a
    // parser would normally never receive are compared too.
    ASSERT_EQ(CasProtocol::parse_pr_protocol(text), ref::parse_pr_protocol(text));
    ASSERT_EQ(CasProtocol::parse_continuous_standard(text), ref::parse_continuous_standard(text));
    ASSERT_EQ(CasProtocol::parse_ci_protocol(text), ref::parse_ci_protocol(text));
    ASSERT_EQ(CasProtocol::parse_continuous_simple(text), ref::parse_continuous_simple(text));
    ASSERT_EQ(CasProtocol::parse_generic(text), ref::parse_generic(text));
  }
  // The generated lines reach every text format, so the comparison covers each pattern.
  for (ScaleFormat f : {ScaleFormat::Unknown, ScaleFormat::PRProtocol, ScaleFormat::ContinuousStandard,
                        ScaleFormat::CIProtocol, ScaleFormat::ContinuousSimple, ScaleFormat::Generic}) {
    // Each listed format needs more than 100 of the 20000 lines; CI2001A and RiceLakeIQ are not in
    // the list.
    EXPECT_GT(seen[static_cast<int>(f)], 100) << serial_core::format_name(f);
  }
}

}  // namespace
