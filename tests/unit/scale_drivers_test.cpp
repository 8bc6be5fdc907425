// The parsers and sniffers of the built-in drivers, one table each.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "common/reading_want.hpp"
#include "common/test_frames.hpp"
#include "serial_core/drivers/driver_registry.hpp"
#include "serial_core/drivers/keli/d2008.hpp"
#include "serial_core/drivers/ricelake/iq355.hpp"

namespace {

using serial_core::KeliD2008Driver;
using serial_core::RiceLakeIq355Driver;
using serial_core::ScaleFormat;
using serial_core::WeightType;
using test_support::expect_reading;
using test_support::rice_lake_frame;
using Want = test_support::ReadingWant;

/// The built-in driver registered under `id`: its functions are the ones tested here.
const serial_core::ScaleDriver& registered(std::string_view id) {
  // The registry's list is fetched once and kept in a function-local static, so every later lookup
  // searches that same snapshot by exact id.
  static const auto drivers = serial_core::DriverRegistry::global().all();
  for (const auto& driver : drivers) {
    if (driver->id() == id) return *driver;
  }
  // Throwing instead of returning something makes a misspelled id fail the calling test at once.
  throw std::logic_error("no such driver");
}

TEST(RiceLakeIq355, ParseFrame) {
  struct Row {
    std::string frame;
    std::optional<Want> want;
  };
  // Each row's optional want holds the weight, the unit, two flags and the weight type, and an
  // empty want means the frame must be rejected. The rows map unit letters K, L, G, O and T to kg,
  // lb, g, oz and t, and Z to an empty unit. The rows with sign bytes ']' and '^' still yield a
  // reading, but it has zero weight, no unit, both flags false and type Unknown.
  const Row rows[] = {
      {rice_lake_frame('-', "  12.50", 'K', 'G', ' '), Want{-12.5, "kg", true, true, WeightType::Gross}},
      {rice_lake_frame(' ', "   0.00", 'L', 'N', 'M'), Want{0.0, "lb", false, true, WeightType::Net}},
      {rice_lake_frame(' ', "   1.00", 'G', 'N', 'O'), Want{1.0, "g", false, false, WeightType::Net}},
      {rice_lake_frame(' ', "   1.00", 'O', 'G', 'I'), Want{1.0, "oz", false, false, WeightType::Gross}},
      {rice_lake_frame('+', "  +1.00", 'T', 'X', ' '), Want{1.0, "t", true, true, WeightType::Unknown}},
      {rice_lake_frame(' ', "1.00   ", 'Z', 'N', ' '), Want{1.0, "", true, true, WeightType::Net}},
      {rice_lake_frame(']', "  12.50", 'K', 'G', ' '), Want{0.0, "", false, false, WeightType::Unknown}},
      {rice_lake_frame('^', "\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 'K', 'G', ' '),
       Want{0.0, "", false, false, WeightType::Unknown}},
      {rice_lake_frame(' ',
                       "  12\xB0"
                       "50",
                       'K', 'G', ' '),
       std::nullopt},
      {rice_lake_frame(' ', "  0x1A ", 'K', 'G', ' '), std::nullopt},
      {rice_lake_frame(' ', "    nan", 'K', 'G', ' '), std::nullopt},
      {rice_lake_frame(' ', "       ", 'K', 'G', ' '), std::nullopt},
      {rice_lake_frame('-', "      -", 'K', 'G', ' '), std::nullopt},
      {rice_lake_frame(' ', "  12.50", 'K', 'G', ' ').substr(0, 11), std::nullopt},
      {rice_lake_frame(' ', "  12.50", 'K', 'G', ' ', 'X'), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.frame));
    // The static parser and the registered driver's parse_bytes are both run and must agree,
    // including on rejection.
    const auto reading = RiceLakeIq355Driver::parse_frame(row.frame);
    // A fatal failure inside expect_reading ends the test here, so the dereferences below never
    // run on a reading that should have been absent.
    ASSERT_NO_FATAL_FAILURE(expect_reading(reading, row.want));
    EXPECT_EQ(registered("ricelake.iq355").parse_bytes(row.frame), reading);
    // The remaining checks apply only to accepted frames.
    if (!reading) continue;
    EXPECT_EQ(reading->format, ScaleFormat::RiceLakeIQ);
    // Raw keeps the frame bytes as given when they hold no 0xFF. Otherwise each 0xFF byte is
    // expected to come back as the three-byte sequence shown, seven groups in place of the
    // seven-byte weight field, with the other fields unchanged.
    EXPECT_EQ(reading->raw,
              row.frame.find('\xFF') == std::string::npos
                  ? row.frame
                  : rice_lake_frame('^',
                                    "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                    "\xEF\xBF\xBD\xEF\xBF\xBD",
                                    'K', 'G', ' '));
    // This format fills neither ci2001a byte.
    EXPECT_EQ(reading->ci2001a_byte6, 0);
    EXPECT_EQ(reading->ci2001a_byte7, 0);
  }
}

TEST(RiceLakeIq355, Sniff) {
  // A frame of the right shape scores 3 even when its weight digits are unreadable or its unit
  // byte is blank. An unknown unit letter, the type byte 'T', a frame cut to eleven bytes, the
  // frame built with the extra sixth argument, and empty input all score 0.
  const std::pair<std::string, int> rows[] = {
      {rice_lake_frame('-', "  12.50", 'K', 'G', ' '), 3},
      {rice_lake_frame(' ',
                       "  12\xB0"
                       "50",
                       'K', 'N', ' '),
       3},  // unreadable weight, frame shape still right
      {rice_lake_frame(' ', "  12.50", ' ', 'N', ' '), 3},
      {rice_lake_frame(' ', "  12.50", 'X', 'N', ' '), 0},
      {rice_lake_frame(' ', "  12.50", 'K', 'T', ' '), 0},
      {rice_lake_frame(' ', "  12.50", 'K', 'G', ' ').substr(0, 11), 0},
      {rice_lake_frame(' ', "  12.50", 'K', 'G', ' ', '\x03'), 0},
      {"", 0},
  };
  for (const auto& [bytes, score] : rows) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_EQ(registered("ricelake.iq355").sniff(bytes), score);
  }
  // The cas.legacy driver answers 1 even for empty input or arbitrary bytes, so its score is never
  // 0 in these cases.
  EXPECT_EQ(registered("cas.legacy").sniff(""), 1);
  EXPECT_EQ(registered("cas.legacy").sniff("\x02\xFF"), 1);
}

TEST(KeliD2008, ParsePayload) {
  // The digits are read in reverse order. "05.210-" reversed gives "012.50", which becomes 12.5
  // negated by the trailing '-'. "0000001" reversed gives 1000000. One leading '=' and trailing
  // CR/LF are skipped and blanks are trimmed; what remains must be six to eight bytes of digits
  // with at most one point and only a trailing sign.
  const std::pair<std::string, std::optional<double>> rows[] = {
      {"05.210-", -12.5},
      {"5.21000", 12.5},
      {"=5.21000", 12.5},
      {"5.21000\r\n", 12.5},
      {"=5.21000\n\r\n", 12.5},
      {"000000", 0.0},     // six bytes
      {"5.210000", 12.5},  // eight bytes
      {" 5.21  ", 12.5},   // blanks trimmed
      {"05.210+", 12.5},
      {"0000001", 1000000.0},
      {"-05.210", std::nullopt},  // the sign is not last
      {"05.2.10", std::nullopt},  // two points
      {"05.21--", std::nullopt},  // two signs
      {"ABCDEFG", std::nullopt},
      {"05\t210-", std::nullopt},
      {"5.210", std::nullopt},      // five bytes
      {"5.2100000", std::nullopt},  // nine bytes
      {"", std::nullopt},
      {"=", std::nullopt},
      {"=\r\n", std::nullopt},
      {"       ", std::nullopt},
      {"  .   -", std::nullopt},       // no digit
      {"==5.2100", std::nullopt},      // only one '=' is skipped
      {"5.21\xC3\xA9", std::nullopt},  // valid UTF-8, not digits
      {"5.21\xFF\xFF", std::nullopt},
  };
  for (const auto& [payload, weight] : rows) {
    SCOPED_TRACE(testing::PrintToString(payload));
    const auto reading = KeliD2008Driver::parse_payload(payload);
    // The registered driver must route parse_bytes to exactly this parser.
    EXPECT_EQ(registered("keli.d2008").parse_bytes(payload), reading);
    ASSERT_EQ(reading.has_value(), weight.has_value());
    if (!reading) continue;
    EXPECT_DOUBLE_EQ(reading->weight, *weight);
    // Raw holds the whole payload as received, including any '=' and line endings.
    EXPECT_EQ(reading->raw, payload);
    // The payload carries no unit, status or type, so every accepted reading gets kg, stable, in
    // range and Unknown for both type and format.
    EXPECT_EQ(reading->unit, "kg");
    EXPECT_TRUE(reading->stable);
    EXPECT_TRUE(reading->in_range);
    EXPECT_EQ(reading->weight_type, WeightType::Unknown);
    EXPECT_EQ(reading->format, ScaleFormat::Unknown);
  }
}

TEST(KeliD2008, Sniff) {
  // Sniffing measures the span between '=' marks: six to eight bytes scores 3, while five, nine or
  // eleven scores 0. A bad first frame can be rescued by a good later one. Without a closing '='
  // the score is 0.
  const std::pair<std::string, int> rows[] = {
      {"=05.210-=05.210-", 3},  {"=11111111111=", 0},  // too far apart
      {"=0A.210-=", 0},         {"=123456=", 3},       // 6 bytes between
      {"=12345678=", 3},                               // 8 bytes between
      {"=12345=", 0},                                  // 5 bytes between
      {"=123456789=", 0},                              // 9 bytes between
      {"==  + -.9=", 3},                               // the second '=' starts the frame that counts
      {"=0A.210-=05.210-=", 3}, {"xx=05.210-", 0},    {"", 0},
  };
  for (const auto& [bytes, score] : rows) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(registered("keli.d2008").sniff(bytes), score);
  }
}

}  // namespace
