// The detection cache: strict file reading, the file it writes, the blacklist
// window and the bookkeeping operations, on real files in a temp folder.
#include "serial_core/detection/scale_cache.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "platform/text.hpp"

namespace serial_core {
// Readable failure messages.
void PrintTo(const CachedScale& s, std::ostream* os) {
  *os << "{" << s.port << " " << s.config.baud_rate << " " << +s.config.data_bits.number() << " "
      << s.config.parity.text() << " " << s.config.stop_bits.text() << " " << s.format << " " << s.last_seen
      << " '" << s.driver_id << "'}";
}
// googletest finds these PrintTo overloads by argument-dependent lookup, so a failed comparison
// prints port, count and time rather than raw bytes.
void PrintTo(const PortFailure& f, std::ostream* os) {
  *os << "{" << f.port << " " << f.fail_count << " " << f.last_fail << "}";
}
}  // namespace serial_core

namespace {

using serial_core::CachedScale;
using serial_core::CachedSerialConfig;
using serial_core::PortFailure;
using serial_core::ScaleCache;
using serial_core::ScaleFormat;
using serial_core::SerialConfig;
using test_support::LogCapture;
using Level = LogCapture::Level;

// Fixes 8 data bits, no parity and one stop bit, so only baud rate, format, time and driver vary
// between cases.
CachedScale scale(std::string port, std::uint32_t baud, std::string format, std::int64_t seen,
                  std::string driver = "") {
  return CachedScale{port, CachedSerialConfig{baud, 8, serial_core::Parity::None, serial_core::StopBits::One},
                     std::move(format), seen, std::move(driver)};
}

// One complete scale entry matching scale("COM3", 9600, "ContinuousStandard", 1700000000). It has
// no driver_id key, so the driver reads back empty.
const std::string kCom3 = R"({"port":"COM3","baud_rate":9600,"data_bits":8,"parity":"None","stop_bits":"1",)"
                          R"("format":"ContinuousStandard","last_seen":1700000000})";

struct LoadCase {
  const char* name;
  std::string text;
  // Nothing: the file must be rejected whole.
  std::optional<std::vector<CachedScale>> scales;
  // Expected failure records from the file, merged over the COM7 record loaded before each case.
  std::vector<PortFailure> failures;
};

TEST(ScaleCacheLoad, AcceptsOrRejectsTheWholeFile) {
  const auto com3 = scale("COM3", 9600, "ContinuousStandard", 1700000000);
  const std::string f5 = R"({"port":"COM5","fail_count":2,"last_fail":1700000100})";
  const PortFailure com5{"COM5", 2, 1700000100};
  // 200 nested arrays, deep enough for the parser's depth limit to reject the file.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Accepted files may order keys freely, add unknown keys, give a failure as a three-item array,
  // and skip empty ports, with a later entry for the same port winning. Any missing field,
  // duplicate key, wrong type, fraction or exponent, out-of-range number, trailing text or
  // byte-order mark rejects the whole file.
  const std::vector<LoadCase> cases = {
      {"empty object", "{}", std::vector<CachedScale>{}, {}},
      {"both keys", "{\"scales\":[" + kCom3 + "],\"failures\":[" + f5 + "]}", std::vector{com3}, {com5}},
      {"keys reversed", "{\"failures\":[" + f5 + "],\"scales\":[" + kCom3 + "]}", std::vector{com3}, {com5}},
      {"failures missing", "{\"scales\":[" + kCom3 + "]}", std::vector{com3}, {}},
      {"surrounding whitespace", " \t\r\n{\"scales\":[" + kCom3 + "]}\n ", std::vector{com3}, {}},
      {"unknown keys anywhere",
       R"({"version":{"a":[1,{"b":null}]},"scales":[{"port":"COM3","baud_rate":9600,"data_bits":8,"x":1.5,)"
       R"("parity":"None","stop_bits":"1","format":"ContinuousStandard","last_seen":1700000000}],)"
       R"("failures":[{"extra":"y","port":"COM5","fail_count":2,"last_fail":1700000100}]})",
       std::vector{com3},
       {com5}},
      {"failure as array", R"({"failures":[["COM5",2,1700000100]]})", std::vector<CachedScale>{}, {com5}},
      {"empty port skipped, later entry wins",
       R"({"scales":[{"port":"","baud_rate":1200,"data_bits":7,"parity":"Odd","stop_bits":"2","format":"Generic","last_seen":5},)"
       R"({"port":"COM3","baud_rate":2400,"data_bits":8,"parity":"None","stop_bits":"1","format":"Generic","last_seen":1},)" +
           kCom3 + R"(],"failures":[["",3,1],["COM5",1,1],["COM5",2,1700000100]]})",
       std::vector{com3},
       {com5}},
      {"driver id read back",
       R"({"scales":[{"port":"COM3","baud_rate":9600,"data_bits":8,"parity":"None","stop_bits":"1",)"
       R"("format":"ContinuousStandard","last_seen":1700000000,"driver_id":"keli.d2008"}]})",
       std::vector{scale("COM3", 9600, "ContinuousStandard", 1700000000, "keli.d2008")},
       {}},
      {"range limits",
       R"({"scales":[{"port":"COM9","baud_rate":4294967295,"data_bits":255,"parity":"","stop_bits":"",)"
       R"("format":"","last_seen":-9223372036854775808}],"failures":[["COM9",-2147483648,9223372036854775807]]})",
       std::vector{CachedScale{"COM9",
                               CachedSerialConfig{4294967295u, 255, serial_core::ParitySetting::from_text(""),
                                                  serial_core::StopBitsSetting::from_text("")},
                               "", INT64_MIN, ""}},
       {PortFailure{"COM9", INT32_MIN, INT64_MAX}}},
      // Rejected as a whole.
      {"scale without last_seen",
       R"({"scales":[)" + kCom3 +
           R"(,{"port":"COM4","baud_rate":9600,"data_bits":8,"parity":"None","stop_bits":"1","format":"Generic"}]})",
       std::nullopt,
       {}},
      {"failure without last_fail", R"({"failures":[{"port":"COM5","fail_count":2}]})", std::nullopt, {}},
      {"duplicate port in a scale",
       R"({"scales":[{"port":"COM3","port":"COM4","baud_rate":9600,"data_bits":8,"parity":"None","stop_bits":"1","format":"Generic","last_seen":1}]})",
       std::nullopt,
       {}},
      {"duplicate top-level key", "{\"scales\":[],\"scales\":[" + kCom3 + "]}", std::nullopt, {}},
      {"duplicate key in a failure",
       R"({"failures":[{"port":"A","fail_count":1,"last_fail":1,"fail_count":2}]})",
       std::nullopt,
       {}},
      {"baud rate as text", R"({"failures":[["COM5","2",1]]})", std::nullopt, {}},
      {"baud rate with fraction",
       R"({"scales":[{"port":"COM3","baud_rate":9600.0,"data_bits":8,"parity":"None","stop_bits":"1","format":"G","last_seen":1}]})",
       std::nullopt,
       {}},
      {"baud rate negative",
       R"({"scales":[{"port":"COM3","baud_rate":-1,"data_bits":8,"parity":"None","stop_bits":"1","format":"G","last_seen":1}]})",
       std::nullopt,
       {}},
      {"baud rate above 32 bits",
       R"({"scales":[{"port":"COM3","baud_rate":4294967296,"data_bits":8,"parity":"None","stop_bits":"1","format":"G","last_seen":1}]})",
       std::nullopt,
       {}},
      {"data bits 256",
       R"({"scales":[{"port":"COM3","baud_rate":9600,"data_bits":256,"parity":"None","stop_bits":"1","format":"G","last_seen":1}]})",
       std::nullopt,
       {}},
      {"last_seen in exponent form",
       R"({"scales":[{"port":"COM3","baud_rate":9600,"data_bits":8,"parity":"None","stop_bits":"1","format":"G","last_seen":1e3}]})",
       std::nullopt,
       {}},
      {"fail count above 32 bits", R"({"failures":[["COM5",2147483648,1]]})", std::nullopt, {}},
      {"null parity",
       R"({"scales":[{"port":"COM3","baud_rate":9600,"data_bits":8,"parity":null,"stop_bits":"1","format":"G","last_seen":1}]})",
       std::nullopt,
       {}},
      {"driver id not text",
       R"({"scales":[{"port":"COM3","baud_rate":9600,"data_bits":8,"parity":"None","stop_bits":"1","format":"G","last_seen":1,"driver_id":7}]})",
       std::nullopt,
       {}},
      {"scales null", R"({"scales":null})", std::nullopt, {}},
      {"scales as object", "{\"scales\":" + kCom3 + "}", std::nullopt, {}},
      {"scale as array", R"({"scales":[["COM3",9600,8,"None","1","Generic",1]]})", std::nullopt, {}},
      {"failure array too short", R"({"failures":[["COM5",2]]})", std::nullopt, {}},
      {"failure array too long", R"({"failures":[["COM5",2,1,0]]})", std::nullopt, {}},
      {"top level array", "[[],[]]", std::nullopt, {}},
      {"not JSON", "scales: COM3", std::nullopt, {}},
      {"text after the value", "{} x", std::nullopt, {}},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt, {}},
      {"truncated", "{\"scales\":[" + kCom3.substr(0, 40), std::nullopt, {}},
      {"nesting too deep", "{\"junk\":" + deep + "}", std::nullopt, {}},
  };
  // Each case gets its own temp folder and file, so cases cannot see one another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const std::string path = dir.file("scale_cache.json");
    test_support::write_file(platform::utf8_path(path), c.text);
    LogCapture log;
    ScaleCache cache(path);
    // An entry already in memory stays unless the file replaces it.
    cache.failures["COM7"] = PortFailure{"COM7", 1, 42};
    // Loading merges into what is already in memory rather than starting empty.
    cache.load();
    if (c.scales) {
      std::vector<CachedScale> got;
      // scales is keyed by port, so iterating it gives port order; each accepted case holds at
      // most one scale.
      for (const auto& [port, s] : cache.scales) got.push_back(s);
      EXPECT_EQ(got, *c.scales);
      // The file's record for a port replaces the in-memory one, and COM7 survives because no file
      // names it.
      std::map<std::string, PortFailure> failures{{"COM7", PortFailure{"COM7", 1, 42}}};
      for (const auto& f : c.failures) failures[f.port] = f;
      EXPECT_EQ(cache.failures, failures);
      // The logged failure count includes the preloaded COM7, since it reports the merged map.
      EXPECT_TRUE(log.has(Level::Info, "Cache: loaded " + std::to_string(got.size()) + " scale(s), " +
                                           std::to_string(failures.size()) + " failure record(s)"));
    } else {
      // A rejected file contributes nothing, not even the entries that came before the fault.
      EXPECT_TRUE(cache.scales.empty());
      ASSERT_EQ(cache.failures.size(), 1u);
      // One Error naming the path is logged, followed by the parser's detail.
      EXPECT_EQ(log.count_prefix(Level::Error, "Cache: failed to parse " + path + ": "), 1u);
      // No "loaded" line is logged after a rejection.
      EXPECT_TRUE(log.messages(Level::Info).empty());
    }
  }
}

TEST(ScaleCacheLoad, MissingUnreadableAndNonUtf8Files) {
  test_support::TempDir dir;
  {
    LogCapture log;
    ScaleCache cache(dir.file("absent.json"));
    // A missing file is normal: it logs at Debug only and leaves the cache empty.
    cache.load();
    EXPECT_TRUE(cache.scales.empty());
    EXPECT_TRUE(log.has(Level::Debug, "Cache: no cache file at " + dir.file("absent.json")));
  }
  {
    // A folder in place of the file cannot be read.
    std::filesystem::create_directory(dir.path() / "folder.json");
    LogCapture log;
    ScaleCache cache(dir.file("folder.json"));
    cache.load();
    // The read step fails before any parsing, so the message says "read", not "parse".
    EXPECT_EQ(log.count_prefix(Level::Error, "Cache: failed to read " + dir.file("folder.json") + ": "), 1u);
  }
  {
    // The string holds a byte that is not valid UTF-8, so the file is refused at the read step,
    // not the parse step.
    test_support::write_file(dir.path() / "latin1.json", "{\"scales\":[],\"x\":\"\xB0\"}");
    LogCapture log;
    ScaleCache cache(dir.file("latin1.json"));
    cache.load();
    EXPECT_EQ(log.count_prefix(Level::Error, "Cache: failed to read " + dir.file("latin1.json") + ": "), 1u);
  }
}

TEST(ScaleCacheSave, WritesTheFileFormatAndReadsItBack) {
  test_support::TempDir dir;
  const std::string path = dir.file("scale_cache.json");
  ScaleCache cache(path);
  cache.scales["COM3"] = scale("COM3", 9600, "ContinuousStandard", 1700000000);
  cache.failures["COM5"] = PortFailure{"COM5", 2, 1700000100};
  // Only the in-memory records set above are written.
  cache.save();
  // Keys keep a fixed field order rather than alphabetical order, indentation is two spaces, there
  // is no trailing line break, and driver_id is left out when the driver is empty.
  EXPECT_EQ(test_support::read_file(path),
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
            "    }\n"
            "  ],\n"
            "  \"failures\": [\n"
            "    {\n"
            "      \"port\": \"COM5\",\n"
            "      \"fail_count\": 2,\n"
            "      \"last_fail\": 1700000100\n"
            "    }\n"
            "  ]\n"
            "}");
  // The temp file used for the write is gone after the save.
  EXPECT_FALSE(std::filesystem::exists(platform::utf8_path(path + ".tmp")));

  // A detection is stored with its four settings, the format's name and, as
  // an extra key, the detecting driver; all of it survives a round trip.
  cache.remember("COM4", SerialConfig{2400, 7, serial_core::Parity::Even, serial_core::StopBits::Two},
                 ScaleFormat::RiceLakeIQ, "ricelake.iq355", 1800000000);
  // remember stores the format by name and saves at once, so the file read just below already has
  // the entry.
  EXPECT_EQ(
      cache.scales.at("COM4"),
      (CachedScale{"COM4", CachedSerialConfig{2400, 7, serial_core::Parity::Even, serial_core::StopBits::Two},
                   "RiceLakeIQ", 1800000000, "ricelake.iq355"}));
  // A non-empty driver is written as a driver_id key after last_seen.
  EXPECT_NE(test_support::read_file(path).find("\"format\": \"RiceLakeIQ\",\n      \"last_seen\": "
                                               "1800000000,\n      \"driver_id\": \"ricelake.iq355\""),
            std::string::npos);
  // A fresh cache loading the file sees the same scales and failures.
  ScaleCache again(path);
  again.load();
  EXPECT_EQ(again.scales, cache.scales);
  EXPECT_EQ(again.failures, cache.failures);

  ScaleCache empty(dir.file("empty.json"));
  // An empty cache still writes both arrays.
  empty.save();
  EXPECT_EQ(test_support::read_file(dir.path() / "empty.json"),
            "{\n  \"scales\": [],\n  \"failures\": []\n}");
}

TEST(ScaleCacheSave, CreatesAMissingFolder) {
  test_support::TempDir dir;
  const std::string path =
      platform::path_utf8(dir.path() / "ProgramData" / "ZeltoCOMService" / "scale_cache.json");
  LogCapture log;
  ScaleCache cache(path);
  // remember saves straight away, creating the nested folders on the way.
  cache.remember("COM3", SerialConfig{}, ScaleFormat::CI2001A, "cas.legacy", 100);
  ScaleCache again(path);
  again.load();
  EXPECT_EQ(again.scales, cache.scales);
  // Creating the folders logs no error.
  EXPECT_TRUE(log.messages(Level::Error).empty());
}

TEST(ScaleCacheSave, TempFileThatCannotBeWrittenLeavesTheCacheUntouched) {
  test_support::TempDir dir;
  const std::string path = dir.file("scale_cache.json");
  // The existing file's content must survive the failed save.
  test_support::write_file(platform::utf8_path(path), "old");
  // A folder where the temp file should go makes its creation fail on every system.
  std::filesystem::create_directory(platform::utf8_path(path + ".tmp"));
  LogCapture log;
  ScaleCache cache(path);
  // A first failure for COM5 gives a count of 1, and the save behind it fails.
  cache.record_failure("COM5", 10);
  EXPECT_EQ(cache.failures.at("COM5").fail_count, 1);  // the change stays in memory
  // The temp file could not be written, so the real file is never replaced.
  EXPECT_EQ(test_support::read_file(path), "old");
  EXPECT_EQ(log.count_prefix(Level::Error, "Cache: failed to write temp file: "), 1u);
  // The single Error is the only line logged; one failure is below the blacklist threshold, so no
  // Warn is logged.
  EXPECT_EQ(log.size(), 1u);
}

struct BlacklistCase {
  std::int32_t fail_count;
  std::int64_t last_fail;
  std::int64_t now;
  bool expected;
};

// A port is blacklisted when it has at least 3 failures and now - last_fail is under 86400. For
// example, a last failure 86399 seconds back still holds while 86400 does not. A last_fail after
// now holds, and extreme values give the results listed without wrapping around.
TEST(ScaleCacheBlacklist, HoldsFromTheThirdFailureFor86400Seconds) {
  const std::int64_t t = 1'700'000'000;
  const BlacklistCase cases[] = {
      {3, t - 86399, t, true},     {3, t - 86400, t, false}, {2, t, t, false},
      {4, t - 86399, t, true},     {3, t + 5000, t, true},   {3, t, t, true},
      {3, INT64_MIN, t, false},    {3, INT64_MAX, t, true},  {3, 0, INT64_MIN, true},
      {INT32_MAX, t - 1, t, true}, {-5, t, t, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fail_count << " failures, last " << c.last_fail << ", now "
                                    << c.now);
    // The path is never loaded or saved in this test.
    ScaleCache cache("unused.json");
    cache.failures["COM5"] = PortFailure{"COM5", c.fail_count, c.last_fail};
    // COM6 has one failure, so it is never blacklisted, and the set below holds at most COM5.
    cache.failures["COM6"] = PortFailure{"COM6", 1, c.now};
    EXPECT_EQ(cache.is_blacklisted("COM5", c.now), c.expected);
    EXPECT_FALSE(cache.is_blacklisted("com5", c.now));  // names are exact
    // blacklisted_ports follows the same rule as is_blacklisted.
    EXPECT_EQ(cache.blacklisted_ports(c.now),
              c.expected ? std::set<std::string>{"COM5"} : std::set<std::string>{});
  }
}

TEST(ScaleCacheBookkeeping, FailuresRememberAndClear) {
  test_support::TempDir dir;
  const std::string path = dir.file("scale_cache.json");
  ScaleCache cache(path);
  const std::int64_t t = 1'700'000'000;
  {
    LogCapture log;
    cache.record_failure("COM5", t);
    cache.record_failure("COM5", t + 1);
    // Two failures are below the threshold of 3.
    EXPECT_FALSE(cache.is_blacklisted("COM5", t + 2));
    EXPECT_TRUE(log.messages(Level::Warn).empty());
    // The third failure blacklists COM5 and logs a Warn.
    cache.record_failure("COM5", t + 2);
    cache.record_failure("COM5", t + 3);
    EXPECT_TRUE(cache.is_blacklisted("COM5", t + 3));
    // The count keeps rising past 3, and last_fail is the latest time.
    EXPECT_EQ(cache.failures.at("COM5"), (PortFailure{"COM5", 4, t + 3}));
    // Every failure from the third on logs its own Warn.
    EXPECT_EQ(log.messages(Level::Warn),
              (std::vector<std::string>{"Cache: COM5 blacklisted after 3 consecutive failures",
                                        "Cache: COM5 blacklisted after 4 consecutive failures"}));
  }
  {
    ScaleCache from_file(path);
    from_file.load();
    // record_failure saves after each change, so the file matches memory.
    EXPECT_EQ(from_file.failures, cache.failures);  // every change was saved at once
  }
  {
    LogCapture log;
    // Remembering a detection on COM5 drops its failure record, which lifts the blacklist.
    cache.remember("COM5", SerialConfig{19200, 8, serial_core::Parity::None, serial_core::StopBits::One},
                   ScaleFormat::CIProtocol, "cas.legacy", t + 10);
    EXPECT_FALSE(cache.is_blacklisted("COM5", t + 10));
    EXPECT_TRUE(cache.failures.empty());
    EXPECT_TRUE(log.has(Level::Info, "Cache: remembered COM5 at 19200 baud (CIProtocol)"));
  }
  {
    cache.record_failure("COM6", t);
    LogCapture log;
    // Drops every failure record, keeps the remembered scales and saves.
    cache.clear_blacklist();
    EXPECT_TRUE(cache.failures.empty());
    EXPECT_EQ(cache.scales.size(), 1u);
    EXPECT_TRUE(log.has(Level::Info, "Cache: blacklist cleared"));
    // The reloaded file shows the cleared failures and the kept COM5 scale.
    ScaleCache from_file(path);
    from_file.load();
    EXPECT_TRUE(from_file.failures.empty());
    EXPECT_EQ(from_file.scales, cache.scales);
  }
}

TEST(ScaleCacheBookkeeping, SortedScalesPutsTheNewestFirst) {
  ScaleCache cache("unused.json");
  cache.scales["COM1"] = scale("COM1", 9600, "Generic", 100);
  cache.scales["COM2"] = scale("COM2", 9600, "Generic", 200);
  cache.scales["COM3"] = scale("COM3", 9600, "Generic", -5);
  cache.scales["COM4"] = scale("COM4", 9600, "Generic", 150);
  std::vector<std::string> order;
  for (const auto& s : cache.sorted_scales()) order.push_back(s.port);
  // Ordered by last_seen from newest to oldest: 200, 150, 100, then the negative -5 last.
  EXPECT_EQ(order, (std::vector<std::string>{"COM2", "COM4", "COM1", "COM3"}));
}

}  // namespace
