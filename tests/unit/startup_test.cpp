// The start-up banner's six records and the fixed-scale text.
#include "serial_core/config/startup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "platform/os_version.hpp"
#include "platform/text.hpp"
#include "support/logger.hpp"

namespace {

using serial_core::Config;
using serial_core::FixedScale;

// Each expected string is the port, a space, "@" and the baud, a space, then the data bits, parity
// and stop bits with no separator. Values are written as stored: 255 data bits stays 255, and
// parity parsed from "odd" prints as "odd" rather than "Odd". The all-empty case yields " @0 0",
// which has a leading space and nothing after the data bits.
TEST(FormatFixedScale, WritesTheSettingsAsStored) {
  using serial_core::Parity;
  using serial_core::ParitySetting;
  using serial_core::StopBits;
  using serial_core::StopBitsSetting;
  const struct {
    FixedScale scale;
    std::string expected;
  } cases[] = {
      {{"COM3", {9600, 8, Parity::None, StopBits::One}, "cas.legacy"}, "COM3 @9600 8None1"},
      {{"COM7", {4800, 7, Parity::Even, StopBits::One}, "x"}, "COM7 @4800 7Even1"},
      {{"com12", {115200, 255, ParitySetting::from_text("odd"), StopBitsSetting::from_text("1.5")}, "x"},
       "com12 @115200 255odd1.5"},
      {{"", {0, 0, ParitySetting::from_text(""), StopBitsSetting::from_text("")}, ""}, " @0 0"},
  };
  // SCOPED_TRACE labels any failure with the expected text, so a failing row can be found among
  // the four.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(serial_core::format_fixed_scale(c.scale), c.expected);
  }
}

// The OS text is passed in rather than read from the machine, so all six lines are fixed strings.
// The custom config changes every field the banner prints, so a field printed from the wrong
// source shows up in one of the two cases.
TEST(StartupBanner, SixLinesShowTheConfigurationAsLoaded) {
  const serial_core::BuildInfo build{"2.2.0.0", "stable", "845f894", "2026-08-14"};
  Config defaults;
  Config custom;
  custom.api_port = 9000;
  custom.baud_scan_level = 3;
  custom.allow_test_devices = true;
  custom.min_valid_readings = 2;
  custom.discovery_timeout_ms = 1500;
  custom.discovery_enabled = true;
  custom.hotplug_interval_secs = 7;
  // Setting this to false turns the mitigation line from "enabled" to "disabled".
  custom.auto_fix_ch34x = false;
  // Pinned scales are joined with ", " in the format_fixed_scale form; an empty list prints
  // "none".
  custom.fixed_scales = {
      {"COM3", 9600, 8, serial_core::Parity::None, serial_core::StopBits::One, "cas.legacy"},
      {"COM7", 4800, 7, serial_core::Parity::Even, serial_core::StopBits::One, "x"}};
  const struct {
    std::string name;
    Config config;
    std::vector<std::string> expected;
  } cases[] = {
      {"defaults",
       defaults,
       {"ZeltoCOMService v2.2.0.0 starting...", "Build: 2026-08-14, Channel: stable, Commit: 845f894",
        "OS: Windows 11 Pro 23H2 (build 22631)", "CH341 mitigation (auto_fix_ch34x): enabled",
        "Fixed scales: none",
        "Effective config: api_port=8080, baud_scan_level=1, allow_test_devices=false, min_valid_readings=1, "
        "discovery_timeout_ms=2000, discovery_enabled=false, hotplug_interval_secs=10"}},
      {"custom",
       custom,
       {"ZeltoCOMService v2.2.0.0 starting...", "Build: 2026-08-14, Channel: stable, Commit: 845f894",
        "OS: Windows 11 Pro 23H2 (build 22631)", "CH341 mitigation (auto_fix_ch34x): disabled",
        "Fixed scales: COM3 @9600 8None1, COM7 @4800 7Even1",
        "Effective config: api_port=9000, baud_scan_level=3, allow_test_devices=true, min_valid_readings=2, "
        "discovery_timeout_ms=1500, discovery_enabled=true, hotplug_interval_secs=7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serial_core::detail::startup_banner_lines(build, c.config, "Windows 11 Pro 23H2 (build 22631)"),
              c.expected);
  }
}

TEST(StartupBanner, WritesSixInfoRecordsOnlyOnceTheLoggerExists) {
  test_support::TempDir dir;
  const std::string path = dir.file("banner.log");
  // This call comes before the logger is initialised, so it must write nothing; the six-record
  // check below then proves that only the second call reached the file.
  serial_core::log_startup_banner(serial_core::kBuildInfo, Config{});  // before init: nothing
  ::testing::internal::CaptureStdout();
  // Standard output is captured for as long as the logger is installed and then discarded, so
  // nothing written to the console during this test reaches the test output.
  support::logger::init(path, 10, 5);
  serial_core::log_startup_banner(serial_core::kBuildInfo, Config{});
  support::logger::detail::uninstall();
  (void)::testing::internal::GetCapturedStdout();
  const std::string text = test_support::read_file(platform::utf8_path(path));
  std::vector<std::string> messages;
  // The loop splits the file on '\n' and keeps the text after the seven-character "[INFO] " tag of
  // each line.
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    messages.push_back(line.substr(line.find("[INFO] ") + 7));
    start = end + 1;
  }
  // ASSERT stops the test here, so the indexing below never reads past the end; the whole file is
  // printed on failure.
  ASSERT_EQ(messages.size(), 6u) << text;
  EXPECT_EQ(messages[0], "ZeltoCOMService v2.2.0.0 starting...");
  // This line depends on the machine, so it is compared with the same function's live result.
  EXPECT_EQ(messages[2], "OS: " + platform::os_version_text());
  EXPECT_EQ(messages[4], "Fixed scales: none");
}

// The template is product, space, display version, space, "(build N)".
TEST(OsVersionText, ComposesTheTemplate) {
  EXPECT_EQ(platform::detail::compose_os_text("Windows 10 Pro", "22H2", "19045"),
            "Windows 10 Pro 22H2 (build 19045)");
  // No DisplayVersion: two spaces between the product and the parenthesis.
  EXPECT_EQ(platform::detail::compose_os_text("Windows 10 Pro", "", "17763"),
            "Windows 10 Pro  (build 17763)");
  // On a real system the text must take either the composed build form or the "(version unknown)"
  // fallback.
  const std::string text = platform::os_version_text();
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(text.find(" (build ") != std::string::npos ||
              text.find("(version unknown)") != std::string::npos)
      << text;
}

// Windows 11 kept the ProductName of Windows 10; only its build number tells them apart.
TEST(OsVersionText, NamesWindows11ByItsBuildNumber) {
  // Only the "Windows 10" edition prefix is renamed, and only when the build is a plain integer of
  // 22000 or more: 21999 stays and 22000 renames. "Windows 100", server editions, an empty build,
  // "22631.1" and a number too large for an integer all pass through unchanged.
  const struct {
    const char* product;
    const char* build;
    const char* expected;
  } cases[] = {
      {"Windows 10 Pro", "19045", "Windows 10 Pro"},
      {"Windows 10 Pro", "21999", "Windows 10 Pro"},
      {"Windows 10 Pro", "22000", "Windows 11 Pro"},
      {"Windows 10 Home", "22631", "Windows 11 Home"},
      {"Windows 10 Enterprise LTSC", "26100", "Windows 11 Enterprise LTSC"},
      {"Windows 10", "22621", "Windows 11"},
      {"Windows 11 Pro", "26100", "Windows 11 Pro"},
      {"Windows Server 2022 Datacenter", "20348", "Windows Server 2022 Datacenter"},
      {"Windows Server 2025 Datacenter", "26100", "Windows Server 2025 Datacenter"},
      {"Windows Server 2019 Standard", "17763", "Windows Server 2019 Standard"},
      {"Windows 100 Pro", "22631", "Windows 100 Pro"},
      {"Windows 10 Pro", "", "Windows 10 Pro"},
      {"Windows 10 Pro", "22631.1", "Windows 10 Pro"},
      {"Windows 10 Pro", "99999999999999999999", "Windows 10 Pro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " / " + c.build);
    EXPECT_EQ(platform::detail::windows_product_name(c.product, c.build), c.expected);
  }
}

// The content mixes '\n' and "\r\n" endings, double and single quoting, backslash escapes, a
// commented-out key and an empty value. The cases check that the commented NAME is ignored, that
// EMPTY= gives an empty string rather than no value, and that "NAM" does not match NAME by prefix.
TEST(OsVersionText, ReadsOsReleaseValues) {
  const std::string content =
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "NAME=\"Debian GNU/Linux\"\r\n"
      "VERSION_ID=\"12\"\n"
      "ID=debian\n"
      "QUOTED='single quoted'\n"
      "ESCAPED=\"a \\\"b\\\" \\$c\"\n"
      "# NAME=comment\n"
      "EMPTY=\n";
  const struct {
    std::string key;
    std::optional<std::string> expected;
  } cases[] = {
      {"NAME", "Debian GNU/Linux"}, {"VERSION_ID", "12"},      {"ID", "debian"},
      {"QUOTED", "single quoted"},  {"ESCAPED", "a \"b\" $c"}, {"EMPTY", ""},
      {"VERSION", std::nullopt},    {"NAM", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(platform::detail::os_release_value(content, c.key), c.expected);
  }
}

}  // namespace
