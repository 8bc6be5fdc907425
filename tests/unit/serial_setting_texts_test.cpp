// Parity, stop bits and data bits as read from a file: what the line uses, the text
// shown and written back, and files that come back from a read and a rewrite unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "platform/text.hpp"
#include "serial_core/config/config.hpp"
#include "serial_core/config/config_persist.hpp"
#include "serial_core/detection/cache_file.hpp"
#include "serial_core/serial/serial_config.hpp"
#include "serial_core/serial/serial_settings.hpp"

namespace {

using serial_core::DataBits;
using serial_core::Parity;
using serial_core::ParitySetting;
using serial_core::StopBits;
using serial_core::StopBitsSetting;

// One row of a text table: the text as a file holds it, the enumerator the line should open with,
// and whether the text is one of the exact known words.
template <class Enum>
struct TextCase {
  std::string text;
  Enum value;
  bool known;
};

// Each text opens the line with the case's value, is known only when it is one of the
// exact words, and is shown and written back as given, byte for byte.
template <class Setting, class Enum>
void expect_texts(const std::vector<TextCase<Enum>>& cases) {
  // Each case builds the setting from its text alone and then checks all four properties. A
  // failure names the text through the trace.
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    const Setting setting = Setting::from_text(c.text);
    EXPECT_EQ(setting.value(), c.value);
    EXPECT_EQ(setting.is_known(), c.known);
    // The text comes back byte for byte even when it is unknown. This is what lets a rewrite put
    // an odd value back into the file as it was read.
    EXPECT_EQ(setting.text(), c.text);
    // Settings compare by text, so only a known text equals the setting built from its enumerator.
    // For example, "none" opens like Parity::None but differs from it, because the enumerator's
    // text is "None".
    EXPECT_EQ(setting == Setting(c.value), c.known);
  }
}

TEST(SerialSettingTexts, ParityTextsMapExactlyAndOddTextsAreKept) {
  // Other letter case, surrounding spaces, an empty text, other words and a four-byte text all
  // fall back to Parity::None and stay unknown. The four-byte text is built with an explicit
  // length so that its trailing NUL byte is kept and does not end the string.
  const std::vector<TextCase<Parity>> cases = {
      {"None", Parity::None, true},
      {"Odd", Parity::Odd, true},
      {"Even", Parity::Even, true},
      // Only the exact words count; everything else opens without parity.
      {"none", Parity::None, false},
      {"odd", Parity::None, false},
      {"EVEN", Parity::None, false},
      {"", Parity::None, false},
      {" Odd", Parity::None, false},
      {"Even ", Parity::None, false},
      {"Mark", Parity::None, false},
      {"N", Parity::None, false},
      {"\xB0", Parity::None, false},
      {std::string("Odd\0", 4), Parity::None, false},
  };
  // Only the setting type is named here; the enum type is deduced from the vector of cases.
  expect_texts<ParitySetting>(cases);
}

TEST(SerialSettingTexts, StopBitTextsMapExactlyAndOddTextsAreKept) {
  // "1.5", "2.0" and "02" read like numbers but match neither exact word, so they open the line
  // with one stop bit.
  const std::vector<TextCase<StopBits>> cases = {
      {"1", StopBits::One, true},    {"2", StopBits::Two, true},    {"1.5", StopBits::One, false},
      {"2.0", StopBits::One, false}, {"two", StopBits::One, false}, {" 2", StopBits::One, false},
      {"", StopBits::One, false},    {"02", StopBits::One, false},
  };
  expect_texts<StopBitsSetting>(cases);
}

// A default-built setting and one built from an enumerator show the same words that from_text
// accepts as known.
TEST(SerialSettingTexts, EnumeratorsAndDefaultsShowTheKnownTexts) {
  EXPECT_EQ(ParitySetting().text(), "None");
  EXPECT_EQ(ParitySetting(Parity::Odd).text(), "Odd");
  EXPECT_EQ(ParitySetting(Parity::Even).text(), "Even");
  EXPECT_EQ(StopBitsSetting().text(), "1");
  EXPECT_EQ(StopBitsSetting(StopBits::Two).text(), "2");
  // A default SerialConfig is 9600 baud, 8 data bits, no parity and one stop bit. number() is
  // compared for data bits because it returns the number as given.
  const serial_core::SerialConfig defaults;
  EXPECT_EQ(defaults.baud_rate, 9600u);
  EXPECT_EQ(defaults.data_bits.number(), 8);
  EXPECT_EQ(defaults.parity, Parity::None);
  EXPECT_EQ(defaults.stop_bits, StopBits::One);
}

// Two settings that open the line alike are still different settings when their
// texts differ: the cached-settings walk skips only the very setting it tried.
TEST(SerialSettingTexts, SettingsCompareByTheirTexts) {
  EXPECT_EQ(ParitySetting::from_text("Odd"), ParitySetting(Parity::Odd));
  EXPECT_NE(ParitySetting::from_text("none"), ParitySetting(Parity::None));
  // Two unknown texts that differ only in case are different settings, even though both open the
  // line without parity.
  EXPECT_NE(ParitySetting::from_text("none"), ParitySetting::from_text("NONE"));
  EXPECT_EQ(ParitySetting::from_text("none"), ParitySetting::from_text("none"));
  EXPECT_NE(StopBitsSetting::from_text(""), StopBitsSetting(StopBits::One));
  // DataBits(9) opens the line with 8 data bits but still differs from DataBits(8), because it
  // keeps the given 9.
  EXPECT_NE(DataBits(9), DataBits(8));
}

// value() is what the line uses: 5 to 8 as given, anything else 8. number() is the given number
// unchanged, so 255 gives value 8 and number 255.
TEST(SerialSettingTexts, DataBitsKeepTheGivenNumber) {
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> cases = {
      {5, 5}, {6, 6}, {7, 7}, {8, 8}, {0, 8}, {4, 8}, {9, 8}, {255, 8},
  };
  for (const auto& [given, line] : cases) {
    // Unary plus promotes the uint8_t to int, so the trace shows a number rather than a character.
    SCOPED_TRACE(+given);
    const DataBits bits(given);
    EXPECT_EQ(bits.value(), line);
    EXPECT_EQ(bits.number(), given);
  }
}

// A file in the form the service writes comes back byte for byte from a read and a
// rewrite, odd texts and numbers included.
const std::string kConfigText =
    "{\n"
    "  \"api_port\": 9000,\n"
    "  \"fixed_scales\": [\n"
    "    {\n"
    "      \"baud_rate\": 9600,\n"
    "      \"data_bits\": 8,\n"
    "      \"driver_id\": \"cas.legacy\",\n"
    "      \"parity\": \"None\",\n"
    "      \"port\": \"COM3\",\n"
    "      \"stop_bits\": \"1\"\n"
    "    },\n"
    "    {\n"
    "      \"baud_rate\": 2400,\n"
    "      \"data_bits\": 7,\n"
    "      \"driver_id\": \"keli.d2008\",\n"
    "      \"parity\": \"Odd\",\n"
    "      \"port\": \"COM7\",\n"
    "      \"stop_bits\": \"2\"\n"
    "    },\n"
    "    {\n"
    "      \"baud_rate\": 4800,\n"
    "      \"data_bits\": 9,\n"
    "      \"driver_id\": \"cas.legacy\",\n"
    "      \"parity\": \"even\",\n"
    "      \"port\": \"COM8\",\n"
    "      \"stop_bits\": \"1.5\"\n"
    "    },\n"
    "    {\n"
    "      \"baud_rate\": 0,\n"
    "      \"data_bits\": 0,\n"
    "      \"driver_id\": \"\",\n"
    "      \"parity\": \"\",\n"
    "      \"port\": \"COM9\",\n"
    "      \"stop_bits\": \"\"\n"
    "    }\n"
    "  ]\n"
    "}";

TEST(SerialSettingTexts, ConfigFileComesBackUnchanged) {
  test_support::TempDir dir;
  const std::string path = dir.file("config.json");
  // The file is written through platform::utf8_path, the same path conversion used to read it back
  // below.
  test_support::write_file(platform::utf8_path(path), kConfigText);

  const serial_core::Config config = serial_core::Config::load(path);
  ASSERT_FALSE(config.load_failed);
  ASSERT_EQ(config.fixed_scales.size(), 4u);
  // The third scale holds "even", "1.5" and 9 data bits. It opens with no parity, one stop bit and
  // 8 data bits while keeping its texts.
  const auto& odd = config.fixed_scales[2].config;
  EXPECT_EQ(odd.parity.value(), Parity::None);
  EXPECT_EQ(odd.stop_bits.value(), StopBits::One);
  EXPECT_EQ(odd.data_bits.value(), 8);
  EXPECT_EQ(config.fixed_scales[1].config.parity, Parity::Odd);
  EXPECT_EQ(config.fixed_scales[1].config.stop_bits, StopBits::Two);

  // The rewrite goes to the file that was loaded, since that file is read back. Key order,
  // indentation and the missing trailing newline must all match what persist_fixed_scales writes.
  ASSERT_TRUE(serial_core::persist_fixed_scales(config, config.fixed_scales));
  EXPECT_EQ(test_support::read_file(platform::utf8_path(path)), kConfigText);
}

TEST(SerialSettingTexts, CacheFileComesBackUnchanged) {
  const std::string text =
      "{\n"
      "  \"scales\": [\n"
      "    {\n"
      "      \"port\": \"COM3\",\n"
      "      \"baud_rate\": 9600,\n"
      "      \"data_bits\": 8,\n"
      "      \"parity\": \"None\",\n"
      "      \"stop_bits\": \"1\",\n"
      "      \"format\": \"ContinuousStandard\",\n"
      "      \"last_seen\": 1700000000\n"
      "    },\n"
      "    {\n"
      "      \"port\": \"COM4\",\n"
      "      \"baud_rate\": 1200,\n"
      "      \"data_bits\": 7,\n"
      "      \"parity\": \"Even\",\n"
      "      \"stop_bits\": \"2\",\n"
      "      \"format\": \"Generic\",\n"
      "      \"last_seen\": 5,\n"
      "      \"driver_id\": \"keli.d2008\"\n"
      "    },\n"
      "    {\n"
      "      \"port\": \"COM5\",\n"
      "      \"baud_rate\": 4800,\n"
      "      \"data_bits\": 255,\n"
      "      \"parity\": \"odd\",\n"
      "      \"stop_bits\": \"\",\n"
      "      \"format\": \"Generic\",\n"
      "      \"last_seen\": 6\n"
      "    }\n"
      "  ],\n"
      "  \"failures\": []\n"
      "}";
  std::string error;
  // parse returns an empty optional and fills error when the text cannot be read. The assert
  // prints that error.
  const auto file = serial_core::CacheFile::parse(text, error);
  ASSERT_TRUE(file.has_value()) << error;
  ASSERT_EQ(file->scales.size(), 3u);
  EXPECT_EQ(file->scales[1].config.parity, Parity::Even);
  EXPECT_EQ(file->scales[1].config.stop_bits, StopBits::Two);
  EXPECT_EQ(file->scales[2].config.parity.value(), Parity::None);
  EXPECT_FALSE(file->scales[2].config.parity.is_known());
  // render must reproduce every byte, including the driver_id key present only on the second entry
  // and the third entry's odd parity, empty stop bits and 255 data bits.
  EXPECT_EQ(file->render(), text);
}

}  // namespace
