// Config::load over real files: both forms, exact keys, rejections and their records.
#include "serial_core/config/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/temp_dir.hpp"
#include "platform/text.hpp"
#include "support/logger.hpp"

namespace {

using serial_core::Config;
using serial_core::FixedScale;
using support::logger::DeferredCapture;
using support::logger::Level;

// text is written to config.json as it stands. expect turns the defaults into the expected result,
// and a null expect marks a rejection. error_part must then appear somewhere in the error record.
struct LoadCase {
  std::string name;
  std::string text;
  std::function<void(Config&)> expect;  // applied to the defaults; null: rejected
  std::string error_part = {};          // part of the rejection text
};

// Builds an expected Config by applying the case's change to a default one.
Config defaults_with(const std::function<void(Config&)>& change) {
  Config c;
  change(c);
  return c;
}

// A FixedScale with only its port set and every other member at its default.
FixedScale scale(std::string port) {
  FixedScale s;
  s.port = std::move(port);
  return s;
}

// Two forms are accepted: an object keyed by field name, or an array by position. A shorter array
// sets only its leading fields, as [9000, 30] sets api_port and scan_interval_secs. More than 17
// elements, or more than 6 for a scale, is rejected. Unknown keys are skipped whatever they hold,
// while known keys are exact and case-sensitive. Any rejection names the problem, often with its
// line and column.
const LoadCase kCases[] = {
    {"empty object", "{}", [](Config&) {}},
    {"empty array", "[]", [](Config&) {}},
    {"whitespace around", " \t\r\n{}\r\n\t ", [](Config&) {}},
    {"only api_port", R"({"api_port": 9000})", [](Config& c) { c.api_port = 9000; }},
    {"array form prefix", "[9000, 30]",
     [](Config& c) {
       c.api_port = 9000;
       c.scan_interval_secs = 30;
     }},
    {"array form complete",
     R"([1, 2, 3, 4, 5, "l.log", 6, 7, true, 8, true, "d", 9, "a.jsonl", [["COM1"]], false, false])",
     [](Config& c) {
       // The 17 positional elements map to the fields in this order, and the fifteenth is the
       // fixed_scales list, here one scale in array form.
       c.api_port = 1;
       c.scan_interval_secs = 2;
       c.hotplug_interval_secs = 3;
       c.discovery_timeout_ms = 4;
       c.min_valid_readings = 5;
       c.log_path = "l.log";
       c.log_max_size_mb = 6;
       c.log_max_files = 7;
       c.allow_test_devices = true;
       c.baud_scan_level = 8;
       c.discovery_enabled = true;
       c.discovery_declarative_dir = "d";
       c.discovery_capture_ms = 9;
       c.audit_jsonl_path = "a.jsonl";
       c.fixed_scales = {scale("COM1")};
       c.auto_fix_ch34x = false;
       c.watchdog_nudge = false;
     }},
    {"array form too long", R"([1, 2, 3, 4, 5, "l", 6, 7, true, 8, true, "d", 9, "a", [], false, false, 1])",
     nullptr, "expected struct Config with 17 elements"},
    {"every key in object form",
     R"({"watchdog_nudge": false, "auto_fix_ch34x": false, "fixed_scales": [], "audit_jsonl_path": "x\\a.jsonl",
        "discovery_capture_ms": 4294967295, "discovery_declarative_dir": "", "discovery_enabled": true,
        "baud_scan_level": 0, "allow_test_devices": true, "log_max_files": 0, "log_max_size_mb": 0,
        "log_path": "C:\\Logs\\z.log", "min_valid_readings": 3, "discovery_timeout_ms": 0,
        "hotplug_interval_secs": 1, "scan_interval_secs": 2, "api_port": 65535})",
     [](Config& c) {
       // Object keys may come in any order. 4294967295 is the largest u32 and 65535 the largest
       // u16, both accepted, and an empty directory text is kept as empty.
       c.watchdog_nudge = false;
       c.auto_fix_ch34x = false;
       c.audit_jsonl_path = "x\\a.jsonl";
       c.discovery_capture_ms = 4294967295u;
       c.discovery_declarative_dir = "";
       c.discovery_enabled = true;
       c.baud_scan_level = 0;
       c.allow_test_devices = true;
       c.log_max_files = 0;
       c.log_max_size_mb = 0;
       c.log_path = "C:\\Logs\\z.log";
       c.min_valid_readings = 3;
       c.discovery_timeout_ms = 0;
       c.hotplug_interval_secs = 1;
       c.scan_interval_secs = 2;
       c.api_port = 65535;
     }},
    {"key in capitals is unknown", R"({"API_PORT": 9000})", [](Config&) {}},
    {"unknown keys skipped whatever their value",
     R"({"x": null, "y": {"a": [1, 2.5e3, {"b": null}]}, "z": "s", "api_port": 9001, "x": 1})",
     [](Config& c) { c.api_port = 9001; }},
    {"escaped key matches", R"({"api\u005fport": 9002})", [](Config& c) { c.api_port = 9002; }},
    {"escapes in text", R"({"log_path": "a\tb\u00e9\ud83d\ude00\"\\\/"})",
     [](Config& c) { c.log_path = "a\tb\xC3\xA9\xF0\x9F\x98\x80\"\\/"; }},
    {"minus zero is zero", R"({"api_port": -0})", [](Config& c) { c.api_port = 0; }},
    {"api_port too large", R"({"api_port": 70000})", nullptr, "invalid value: integer `70000`, expected u16"},
    {"api_port negative", R"({"api_port": -1})", nullptr, "invalid value: integer `-1`"},
    {"api_port with fraction", R"({"api_port": 8080.0})", nullptr, "floating point `8080.0`"},
    {"api_port with exponent", R"({"api_port": 8e3})", nullptr, "floating point"},
    {"api_port null", R"({"api_port": null})", nullptr, "invalid type: null"},
    {"api_port string", R"({"api_port": "8080"})", nullptr, "invalid type: string \"8080\""},
    {"u32 overflow", R"({"scan_interval_secs": 4294967296})", nullptr, "expected u32"},
    {"u64 overflow", R"({"scan_interval_secs": 99999999999999999999999})", nullptr, "invalid value"},
    {"flag as number", R"({"allow_test_devices": 1})", nullptr, "expected a boolean"},
    {"text as number", R"({"log_path": 1})", nullptr, "expected a string"},
    {"one bad value discards the rest", R"({"api_port": 9000, "log_max_files": "5"})", nullptr,
     "expected u32"},
    {"duplicate known key", R"({"api_port": 9000, "api_port": 9000})", nullptr, "duplicate field `api_port`"},
    {"byte-order mark", "\xEF\xBB\xBF{}", nullptr, "line 1 column 1"},
    {"text after the value", "{} x", nullptr, "trailing characters"},
    {"second value", "{}{}", nullptr, "trailing characters"},
    {"empty file", "", nullptr, "EOF"},
    {"top-level null", "null", nullptr, "expected struct Config"},
    {"top-level number", "5", nullptr, "expected struct Config"},
    {"trailing comma", R"({"api_port": 1,})", nullptr, "key must be a string"},
    {"leading zero", R"({"api_port": 080})", nullptr, "line 1 column 15"},
    {"lone surrogate", R"({"log_path": "\ud800"})", nullptr, "surrogate"},
    {"raw control character", "{\"log_path\": \"a\x01\"}", nullptr, "control character"},
    {"comment", "{} // x", nullptr, "trailing characters"},
    {"deep unknown value", "{\"x\": " + std::string(200, '[') + std::string(200, ']') + "}", nullptr,
     "recursion limit"},
    {"error names the line", "{\n  \"api_port\": true\n}", nullptr, "line 2 column 15"},
    {"fixed scale with only port", R"({"fixed_scales": [{"port": "COM5"}]})",
     [](Config& c) { c.fixed_scales = {scale("COM5")}; }},
    {"fixed scale array form", R"({"fixed_scales": [["COM5", 19200]]})",
     [](Config& c) {
       // The array form ["COM5", 19200] sets the port, then the baud rate held in s.config, and
       // leaves the other four at their defaults.
       FixedScale s = scale("COM5");
       s.config.baud_rate = 19200;
       c.fixed_scales = {s};
     }},
    {"fixed scale every field",
     R"({"fixed_scales": [{"driver_id": "keli.d2008", "stop_bits": "2", "parity": "Even", "data_bits": 7,
        "baud_rate": 4800, "port": "COM7", "extra": [1]}, ["COM3"]]})",
     [](Config& c) {
       // The unknown "extra" key inside a scale is skipped. The second entry, ["COM3"], is an
       // array form with just the port.
       FixedScale s{"COM7", {4800, 7, serial_core::Parity::Even, serial_core::StopBits::Two}, "keli.d2008"};
       c.fixed_scales = {s, scale("COM3")};
     }},
    {"fixed scale without port", R"({"fixed_scales": [{"baud_rate": 9600}]})", nullptr,
     "missing field `port`"},
    {"fixed scale empty array", R"({"fixed_scales": [[]]})", nullptr,
     "invalid length 0, expected struct FixedScale with 6 elements"},
    {"fixed scale array too long", R"({"fixed_scales": [["COM1", 1, 8, "None", "1", "d", 0]]})", nullptr,
     "struct FixedScale with 6 elements"},
    {"fixed scale duplicate key", R"({"fixed_scales": [{"port": "COM1", "port": "COM2"}]})", nullptr,
     "duplicate field `port`"},
    {"fixed scale data bits too large", R"({"fixed_scales": [{"port": "COM1", "data_bits": 256}]})", nullptr,
     "expected u8"},
    {"fixed scale as text", R"({"fixed_scales": ["COM1"]})", nullptr, "expected struct FixedScale"},
    {"fixed scales null", R"({"fixed_scales": null})", nullptr, "invalid type: null"},
    {"fixed scales object", R"({"fixed_scales": {}})", nullptr, "expected a sequence"},
};

// Each case rewrites the same file and loads it. Every load leaves one record under target
// serial_core::config and keeps the path, even on rejection.
TEST(ConfigLoad, MapsFileTextsOrRejectsThemWhole) {
  test_support::TempDir dir;
  const std::string path = dir.file("config.json");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test_support::write_file(platform::utf8_path(path), c.text);
    DeferredCapture capture;
    const Config loaded = Config::load(path);
    // Exactly one record per load, whether Info or Error.
    ASSERT_EQ(capture.records().size(), 1u);
    const auto& record = capture.records().front();
    EXPECT_EQ(record.target, "serial_core::config");
    ASSERT_TRUE(loaded.config_path.has_value());
    EXPECT_EQ(*loaded.config_path, path);
    if (c.expect) {
      Config expected = defaults_with(c.expect);
      expected.config_path = path;
      EXPECT_EQ(loaded, expected);
      EXPECT_EQ(record.level, Level::Info);
      EXPECT_EQ(record.message, "Config loaded from " + path);
    } else {
      // A rejected file yields pure defaults with load_failed set. No key is taken from it, as
      // "one bad value discards the rest" shows.
      Config expected;
      expected.config_path = path;
      expected.load_failed = true;
      EXPECT_EQ(loaded, expected);
      EXPECT_EQ(record.level, Level::Error);
      // Starts-with check on the error text, followed by a search for the case's own detail.
      EXPECT_EQ(record.message.rfind("Failed to parse config: ", 0), 0u) << record.message;
      EXPECT_NE(record.message.find(c.error_part), std::string::npos) << record.message;
    }
  }
}

// A missing file is only a warning and leaves load_failed false. A folder or a non-UTF-8 file is
// an error and sets it. In both cases the result is defaults with the path kept.
TEST(ConfigLoad, MissingOrUnreadableFilesGiveDefaults) {
  test_support::TempDir dir;
  struct Case {
    std::string name;
    std::function<std::string()> prepare;  // returns the path to load
    Level level;
    std::string message_start;
    bool load_failed;
  };
  const Case cases[] = {
      {"missing file", [&] { return dir.file("absent.json"); }, Level::Warn,
       "Config file not found: ", false},
      {"a folder",
       [&] {
         // A directory under a .json name exists but cannot be read as a file.
         std::filesystem::create_directories(dir.path() / "folder.json");
         return dir.file("folder.json");
       },
       Level::Error, "Failed to read config: ", true},
      {"not UTF-8",
       [&] {
         // Byte E9 standing alone is not a valid UTF-8 sequence, so the text is refused before any
         // JSON parsing.
         test_support::write_file(dir.path() / "latin1.json", "{\"log_path\": \"caf\xE9\"}");
         return dir.file("latin1.json");
       },
       Level::Error, "Failed to read config: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.prepare();
    DeferredCapture capture;
    const Config loaded = Config::load(path);
    Config expected;
    expected.config_path = path;
    expected.load_failed = c.load_failed;
    EXPECT_EQ(loaded, expected);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, c.level);
    EXPECT_EQ(capture.records()[0].message.rfind(c.message_start, 0), 0u) << capture.records()[0].message;
  }
  // The path is kept even without a capture in place.
  EXPECT_EQ(Config::load(dir.file("absent.json")).config_path, dir.file("absent.json"));
}

TEST(ConfigDefaults, MatchTheDocumentedValues) {
  const Config c;
  EXPECT_EQ(c.api_port, 8080);
  EXPECT_EQ(c.scan_interval_secs, 60u);
  EXPECT_EQ(c.hotplug_interval_secs, 10u);
  EXPECT_EQ(c.discovery_timeout_ms, 2000u);
  EXPECT_EQ(c.min_valid_readings, 1u);
  EXPECT_EQ(c.log_max_size_mb, 10u);
  EXPECT_EQ(c.log_max_files, 5u);
  EXPECT_FALSE(c.allow_test_devices);
  EXPECT_EQ(c.baud_scan_level, 1u);
  EXPECT_FALSE(c.discovery_enabled);
  EXPECT_EQ(c.discovery_declarative_dir, "drivers/declarative");
  EXPECT_EQ(c.discovery_capture_ms, 8000u);
  EXPECT_TRUE(c.fixed_scales.empty());
  EXPECT_TRUE(c.auto_fix_ch34x);
  EXPECT_TRUE(c.watchdog_nudge);
  EXPECT_FALSE(c.config_path.has_value());
  EXPECT_FALSE(c.safe_mode);
  // The log and audit defaults are compared with the functions that produce them, not with fixed
  // texts.
  EXPECT_EQ(c.log_path, serial_core::default_log_path());
  EXPECT_EQ(c.audit_jsonl_path, serial_core::default_audit_jsonl_path());
}

// Only ASCII letters fold: Ö and ö stay different. "@" and "`", and "[" and "{", differ by the
// same 0x20 bit as letter cases but are not letters, so they do not match. Whole names must match,
// so "COM30", "COM" and a trailing space fail, while two empty names match.
TEST(FixedScale, MatchesPortWithAsciiCaseFoldingOnly) {
  const struct {
    std::string port;
    std::string name;
    bool expected;
  } cases[] = {
      {"COM3", "COM3", true},   {"COM3", "com3", true},  {"com3", "Com3", true},  {"COM3", "COM3 ", false},
      {"COM3", "COM30", false}, {"COM3", "COM", false},  {"COM3", "", false},     {"", "", true},
      {"CÖM1", "CöM1", false},  {"COM@", "COM`", false}, {"COM[", "COM{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port + " vs " + c.name);
    // The FixedScale has only its port set, and each case compares that port with the given name.
    EXPECT_EQ(scale(c.port).matches_port(c.name), c.expected);
  }
}

}  // namespace
