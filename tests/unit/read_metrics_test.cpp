// The read metrics file: its JSON form, the restore into attached scales, and
// the save and restore around a manager's start and stop.
#include "serial_core/scale_manager/read_metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "platform/text.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"
#include "support/lock_or_recover.hpp"

namespace {

using nlohmann::json;
using serial_core::ManagedScale;
using serial_core::ReadSample;
using serial_core::StateMutex;
using test_support::LogCapture;
using test_support::TempDir;
using Level = LogCapture::Level;
using namespace std::chrono_literals;

// 2026-03-01T12:34:56Z
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1772368496));

// A full ring written by 157 outcomes: slot s holds outcome 120 + s for s < 37.
ManagedScale wrapped_scale() {
  // Each push writes the slot at sample_index and moves the index on, wrapping at 120. Outcome i
  // lands in slot i % 120, so after 157 pushes slots 0 to 36 hold outcomes 120 to 156 and the
  // index stands at 37.
  ManagedScale scale;
  // Timestamps are 1000 + i and the flag is set when i is a multiple of 3, so the slot an outcome
  // ended up in can be told from its timestamp.
  for (std::uint64_t i = 0; i < 157; ++i) scale.push_sample({1000 + i, i % 3 == 0});
  return scale;
}

// samples_to_json writes the slots as stored, not oldest first. samples_from_json feeds each pair
// back through the ring, so the slot contents survive the trip while the index is recomputed.
TEST(SamplesJson, WrappedRingKeepsStorageOrderBothWays) {
  const ManagedScale scale = wrapped_scale();
  // 157 pushes minus one full ring of 120 leaves the index at 37.
  ASSERT_EQ(scale.sample_index, 37u);
  // Writes every slot of the full ring, so the array has 120 pairs.
  const json written = serial_core::samples_to_json(scale.samples);
  ASSERT_EQ(written.size(), 120u);
  // Slot 0 was overwritten by outcome 120, whose timestamp is 1120; 120 is a multiple of 3, so its
  // flag is true.
  EXPECT_EQ(written[0], json::array({1120, true}));  // slot 0 is not the oldest
  // Slot 37 was not overwritten and still holds outcome 37, whose timestamp is 1037; 37 % 3 is 1,
  // so its flag is false.
  EXPECT_EQ(written[37], json::array({1037, false}));
  // Goes through dump and parse so that the written text itself is checked, not just the in-memory
  // json value.
  const auto ring = serial_core::samples_from_json(json::parse(written.dump()));
  EXPECT_EQ(ring.samples, scale.samples);
  EXPECT_EQ(ring.sample_index, 0u);  // 120 taken: the next outcome goes to slot 0
}

// Reading is lenient. An element that is not a two-item array is skipped. A timestamp that is not
// a non-negative integer reads as 0, and a flag that is not a boolean reads as false.
TEST(SamplesJson, OddElementsAreSkippedOrReadAsZeroAndFalse) {
  const std::uint64_t max = UINT64_MAX;
  // With fewer than 120 elements kept, the expected index equals the number of elements kept.
  const struct {
    const char* name;
    const char* text;
    std::vector<ReadSample> samples;
    std::size_t index;
  } cases[] = {
      {"not an array", R"({"a": 1})", {}, 0},
      {"empty", "[]", {}, 0},
      {"plain pairs", "[[5, true], [6, false]]", {{5, true}, {6, false}}, 2},
      {"wrong element shapes skipped",
       R"([[1], [2, true, 3], 7, "x", {"a": 1}, [], [8, true]])",
       {{8, true}},
       1},
      {"odd timestamps read as 0",
       R"([[-1, true], [1.5, true], ["7", true], [null, true], [2.0, true]])",
       {{0, true}, {0, true}, {0, true}, {0, true}, {0, true}},
       5},
      {"largest timestamp kept", "[[18446744073709551615, true]]", {{max, true}}, 1},
      {"odd flags read as false",
       R"([[1, 1], [2, "true"], [3, null], [4, [true]]])",
       {{1, false}, {2, false}, {3, false}, {4, false}},
       4},
  };
  // Each case starts from a fresh ring, so no case depends on an earlier one.
  for (const auto& c : cases) {
    // Labels any failure with the case name.
    SCOPED_TRACE(c.name);
    // The texts are parsed first, so every case reaches samples_from_json as valid JSON.
    const auto ring = serial_core::samples_from_json(json::parse(c.text));
    EXPECT_EQ(ring.samples, c.samples);
    EXPECT_EQ(ring.sample_index, c.index);
  }
}

// 130 pairs overrun the 120-slot ring, so the first ten slots are overwritten a second time.
TEST(SamplesJson, MoreThanARingKeepsTheLastOnes) {
  json pairs = json::array();
  // Timestamp i marks pair i, so each slot shows which pair it holds.
  for (std::uint64_t i = 0; i < 130; ++i) pairs.push_back(json::array({i, true}));
  const auto ring = serial_core::samples_from_json(pairs);
  // The ring never grows past 120, however many pairs the file holds.
  ASSERT_EQ(ring.samples.size(), 120u);
  // Pairs 120 to 129 wrapped around into slots 0 to 9.
  for (std::uint64_t s = 0; s < 10; ++s) EXPECT_EQ(ring.samples[s].timestamp, 120 + s);
  // Slot 10 still holds pair 10, the oldest pair that survives.
  EXPECT_EQ(ring.samples[10].timestamp, 10u);
  // 130 % 120 = 10, so the next outcome overwrites the oldest one.
  EXPECT_EQ(ring.sample_index, 10u);
}

// Keys come out in alphabetical order because nlohmann::json keeps object members in a sorted map.
TEST(MetricsJson, WrittenTextIsSortedPrettyAndComplete) {
  // With no scales at all, only saved_at and an empty scales object are written.
  std::map<std::string, ManagedScale> scales;
  // saved_at comes from the time passed in, formatted in UTC with a trailing Z, never from the
  // system clock.
  EXPECT_EQ(serial_core::metrics_to_json(scales, kNow).dump(2),
            "{\n  \"saved_at\": \"2026-03-01T12:34:56Z\",\n  \"scales\": {}\n}");
  ManagedScale scale;
  // A negative counter is written as it stands, not clamped.
  scale.read_ok_count = -1;
  scale.read_empty_count = 2;
  scale.read_parse_fail_count = 3;
  scale.reopen_fail_count = 4;
  scale.status = "disconnected";  // saved like a connected one
  // COM3 is copied before the sample push, so it goes into the file with an empty samples array.
  scales["COM3"] = scale;
  scale.push_sample({42, true});
  scales["COM10"] = scale;
  // Ports sort as text, so COM10 comes before COM3. Per scale, only the four counters and the
  // samples are written; status, port and sample_index never appear.
  EXPECT_EQ(serial_core::metrics_to_json(scales, kNow).dump(2),
            R"({
  "saved_at": "2026-03-01T12:34:56Z",
  "scales": {
    "COM10": {
      "read_empty_count": 2,
      "read_ok_count": -1,
      "read_parse_fail_count": 3,
      "reopen_fail_count": 4,
      "samples": [
        [
          42,
          true
        ]
      ]
    },
    "COM3": {
      "read_empty_count": 2,
      "read_ok_count": -1,
      "read_parse_fail_count": 3,
      "reopen_fail_count": 4,
      "samples": []
    }
  }
})");
}

// A counter keeps the low 32 bits of a value that fits in a signed 64-bit integer. For example,
// 2^31 becomes INT32_MIN and 2^63 - 1 becomes -1. Anything else, such as a fraction, text, null, a
// missing key or a number at or above 2^63, sets the counter to 0.
TEST(ApplyMetrics, CountersKeepTheLow32BitsOfA64BitInteger) {
  const struct {
    const char* name;
    const char* value;  // JSON text; empty = key missing
    std::int32_t expected;
  } cases[] = {
      {"plain", "17", 17},
      {"negative stays", "-1", -1},
      {"2^32 + 1", "4294967297", 1},
      {"2^31 wraps", "2147483648", INT32_MIN},
      {"largest int64", "9223372036854775807", -1},
      {"2^63 is out of range", "9223372036854775808", 0},
      {"fractional", "1.5", 0},
      {"integral fraction", "3.0", 0},
      {"text", "\"5\"", 0},
      {"null", "null", 0},
      {"missing", "", 0},
  };
  // read_ok_count is preset to 99, so the "missing" case shows that an absent key resets the
  // counter to 0 rather than keeping the old value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serial_core::ScaleManagerState state;
    state.scales["COM1"].read_ok_count = 99;
    state.scales["COM1"].read_empty_count = 99;
    // An empty value leaves the member out entirely. Otherwise the trailing comma is needed
    // because read_empty_count follows it.
    const std::string member = *c.value ? std::string(R"("read_ok_count": )") + c.value + "," : "";
    const auto root = json::parse(R"({"scales": {"COM1": {)" + member + R"("read_empty_count": 7}}})");
    serial_core::apply_metrics(state, root);
    EXPECT_EQ(state.scales["COM1"].read_ok_count, c.expected);
    // read_empty_count goes from 99 to the file's 7 in every case, whatever happens to
    // read_ok_count.
    EXPECT_EQ(state.scales["COM1"].read_empty_count, 7);
    // This counter is absent from the file, so it is 0.
    EXPECT_EQ(state.scales["COM1"].read_parse_fail_count, 0);
  }
}

// Only ports already in state.scales take values from the file. Other ports go to
// unattached_metrics, and a scale's ring is replaced only when its entry has a samples member.
TEST(ApplyMetrics, RestoresOnlyAttachedPortsAndTheirRingsWhenGiven) {
  serial_core::ScaleManagerState state;
  // A two-sample ring with index 2 stands in for what a scan left behind, so the test can see
  // whether it is kept or replaced.
  const std::vector<ReadSample> scanned = {{1, true}, {2, true}};
  for (const char* port : {"COM1", "COM2", "COM3"}) {
    state.scales[port].samples = scanned;
    state.scales[port].sample_index = 2;
  }
  LogCapture log;
  serial_core::apply_metrics(state, json::parse(R"({"scales": {
      "COM1": {"read_ok_count": 5, "samples": [[9, true], [10, false], [11, true]]},
      "COM2": {"read_ok_count": 6},
      "COM3": {"samples": {"not": "an array"}},
      "com1": {"read_ok_count": 7},
      "COM9": {"read_ok_count": 8}}})"));
  // COM1's counter and ring both come from the file.
  EXPECT_EQ(state.scales["COM1"].read_ok_count, 5);
  EXPECT_EQ(state.scales["COM1"].samples, (std::vector<ReadSample>{{9, true}, {10, false}, {11, true}}));
  // The index equals the three samples read, as in samples_from_json.
  EXPECT_EQ(state.scales["COM1"].sample_index, 3u);
  EXPECT_EQ(state.scales["COM2"].read_ok_count, 6);
  EXPECT_EQ(state.scales["COM2"].samples, scanned);  // no "samples": the ring stays
  EXPECT_EQ(state.scales["COM2"].sample_index, 2u);
  // A samples member that is not an array still replaces the ring, leaving it empty with index 0.
  EXPECT_TRUE(state.scales["COM3"].samples.empty());
  EXPECT_EQ(state.scales["COM3"].sample_index, 0u);
  // No port is attached by the file.
  EXPECT_EQ(state.scales.size(), 3u);
  // The others are kept for the file, not attached.
  EXPECT_EQ(state.unattached_metrics.size(), 2u);
  // COM9 has no scale, so its counters are parked for the next save.
  EXPECT_EQ(state.unattached_metrics["COM9"].read_ok_count, 8);
  // Port names are compared exactly, so "com1" is a separate port and does not touch COM1.
  EXPECT_EQ(state.unattached_metrics["com1"].read_ok_count, 7);
  // One Info line is logged per attached port, in map order; parked ports are not logged.
  EXPECT_EQ(log.messages(Level::Info), (std::vector<std::string>{"Loaded persisted metrics for COM1",
                                                                 "Loaded persisted metrics for COM2",
                                                                 "Loaded persisted metrics for COM3"}));
}

// --- the file ----------------------------------------------------------------

class MetricsFileTest : public ::testing::Test {
 protected:
  // The state lock is shared by the helpers below and by the save and restore functions.
  StateMutex state;
  TempDir dir;
  // The data file sits two folders deep, and those folders are not created up front, so a save has
  // to make them.
  std::string path = dir.file("data/sub/scale_metrics.json");
  // The fallback file is read only when the data file cannot be read.
  std::string fallback = dir.file("scale_metrics.json");

  // operator[] creates the scale entry if it is missing, so calling this again for the same port
  // is harmless.
  void attach(const std::string& port) { (*state.lock()).scales[port].port = port; }
  // Returns a copy taken under the lock; at() throws if the port was never attached.
  ManagedScale scale(const std::string& port) { return (*state.lock()).scales.at(port); }
};

TEST_F(MetricsFileTest, SaveMakesTheFolderAndRestoreReadsItBack) {
  (*state.lock()).scales["COM1"] = wrapped_scale();
  LogCapture log;
  // No port was attached beforehand; COM1 exists only because it was put into state.scales
  // directly.
  serial_core::save_metrics_file(state, path, kNow);
  EXPECT_TRUE(log.has(Level::Debug, "Metrics saved to " + path));
  const std::string text = test_support::read_file(platform::utf8_path(path));
  // A parse of the file would not notice a trailing line break, so the last character is checked
  // directly.
  EXPECT_EQ(text.back(), '}');  // no line break after the closing brace
  // saved_at is the kNow passed in.
  EXPECT_EQ(json::parse(text)["saved_at"], "2026-03-01T12:34:56Z");

  (*state.lock()).scales["COM1"] = ManagedScale{};
  // The ring was cleared just before this call, so any samples seen afterwards came from the file.
  serial_core::restore_metrics_file(state, path, fallback);
  EXPECT_EQ(scale("COM1").samples, wrapped_scale().samples);
  // 120 samples were read back, a full ring, so the index wraps to 0.
  EXPECT_EQ(scale("COM1").sample_index, 0u);
}

// The data file is preferred whenever it can be read.
TEST_F(MetricsFileTest, ReadsTheWorkingDirectoryFileOnlyWhenTheDataFileCannotBeRead) {
  attach("COM1");
  // The data file's folder does not exist yet, so only the fallback can be read.
  test_support::write_file(platform::utf8_path(fallback), R"({"scales": {"COM1": {"read_ok_count": 4}}})");
  serial_core::restore_metrics_file(state, path, fallback);
  EXPECT_EQ(scale("COM1").read_ok_count, 4);

  std::filesystem::create_directories(platform::utf8_path(path).parent_path());
  test_support::write_file(platform::utf8_path(path), R"({"scales": {"COM1": {"read_ok_count": 9}}})");
  // With both files present, the data file wins: the counter becomes 9, not 4.
  serial_core::restore_metrics_file(state, path, fallback);
  EXPECT_EQ(scale("COM1").read_ok_count, 9);
}

// In every case COM1 keeps its counter. Text that fails to parse, including invalid UTF-8 and a
// number too large for a double, logs one Warn. A missing file or valid JSON of the wrong shape is
// passed over silently.
TEST_F(MetricsFileTest, BadFilesChangeNothingAndOnlyUnparsableOnesWarn) {
  const struct {
    const char* name;
    const char* text;  // nullptr = no file
    bool warns;
  } cases[] = {
      {"no file", nullptr, false},
      {"not JSON", "{\"scales\": ", true},
      {"invalid UTF-8", "{\"scales\": {\"COM1\xff\": {}}}", true},
      {"number beyond a double", R"({"scales": {"COM1": {"read_ok_count": 1e400}}})", true},
      {"root not an object", "[1, 2]", false},
      {"no scales", R"({"saved_at": "x"})", false},
      {"scales not an object", R"({"scales": [{"COM1": {"read_ok_count": 1}}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file. The data path is never created in this test, so the
    // fallback is the only file read.
    std::filesystem::remove(platform::utf8_path(fallback));
    if (c.text != nullptr) test_support::write_file(platform::utf8_path(fallback), c.text);
    // The fixture state persists across cases, so attach only makes sure COM1 is present.
    attach("COM1");
    (*state.lock()).scales["COM1"].read_ok_count = 12;
    LogCapture log;
    serial_core::restore_metrics_file(state, path, fallback);
    // The counter is still the 12 set just above, so a bad file changes nothing.
    EXPECT_EQ(scale("COM1").read_ok_count, 12);
    EXPECT_EQ(log.count_prefix(Level::Warn, "Failed to parse scale_metrics.json: "), c.warns ? 1u : 0u);
    // The Warn is the only line logged, and nothing at all is logged in the silent cases.
    EXPECT_EQ(log.size(), c.warns ? 1u : 0u);
  }
}

TEST_F(MetricsFileTest, AFailedWriteWarnsAndTheNextSaveSucceeds) {
  std::filesystem::create_directories(platform::utf8_path(path));  // a folder where the file belongs
  {
    LogCapture log;
    // The path is a folder, so writing the file fails.
    serial_core::save_metrics_file(state, path, kNow);
    // count_prefix matches on the start of a message, while has() needs the whole message. So one
    // Warn was logged, and it carries more text after the prefix.
    EXPECT_EQ(log.count_prefix(Level::Warn, "Failed to save metrics: "), 1u);
    EXPECT_FALSE(log.has(Level::Warn, "Failed to save metrics: "));  // the system's text follows
  }
  // The blocking folder is empty, so a plain remove clears the way.
  std::filesystem::remove(platform::utf8_path(path));
  LogCapture log;
  serial_core::save_metrics_file(state, path, kNow);
  EXPECT_EQ(log.count_prefix(Level::Warn, "Failed to save metrics: "), 0u);
  // The earlier failure leaves nothing that blocks this save, which writes the empty scales
  // object.
  EXPECT_EQ(json::parse(test_support::read_file(platform::utf8_path(path)))["scales"], json::object());
}

// The file is replaced whole, never rewritten in place: a second link to the
// old file (as a crash in the middle of a save would leave the old file)
// still holds the old counters complete.
TEST_F(MetricsFileTest, ASaveReplacesTheFileWholeAndKeepsUnattachedPortsUntilTheyAttach) {
  // Attaching COM1 here sets up the later check that an attached port's own counters win over a
  // parked entry.
  attach("COM1");
  (*state.lock()).scales["COM1"].read_ok_count = 1;
  serial_core::save_metrics_file(state, path, kNow);
  const std::string old_text = test_support::read_file(platform::utf8_path(path));
  const auto old_link = platform::utf8_path(path + ".old");
  // The error_code form of create_hard_link does not throw. Where hard links are unavailable, the
  // check on the old link is skipped.
  std::error_code ec;
  std::filesystem::create_hard_link(platform::utf8_path(path), old_link, ec);

  {
    // The guard holds the lock for the whole block, so the three changes land together.
    auto guard = state.lock();
    guard->scales["COM1"].read_ok_count = 2;
    // COM7 is not attached; its parked counters are still written to the file.
    guard->unattached_metrics["COM7"].read_ok_count = 70;
    guard->unattached_metrics["COM1"].read_ok_count = 10;  // attached now: its own counters win
  }
  serial_core::save_metrics_file(state, path, kNow);
  if (!ec) {
    // The link still reads the first save's text, so the second save put a new file in place of
    // the old one instead of rewriting it.
    EXPECT_EQ(test_support::read_file(old_link), old_text);
  }
  const auto saved = json::parse(test_support::read_file(platform::utf8_path(path)));
  // For the attached COM1, the live counter 2 is written, not the parked 10.
  EXPECT_EQ(saved["scales"]["COM1"]["read_ok_count"], 2);
  // The parked COM7 is written alongside the attached ports.
  EXPECT_EQ(saved["scales"]["COM7"]["read_ok_count"], 70);
  // No temp file is left behind after a save.
  EXPECT_FALSE(std::filesystem::exists(platform::utf8_path(path + ".tmp")));
  // Once a port is attached, the save drops its parked entry, so stale counters cannot come back
  // later.
  EXPECT_EQ((*state.lock()).unattached_metrics.count("COM1"), 0u);
}

TEST_F(MetricsFileTest, SaveRecoversAPoisonedStateLock) {
  // The guard is destroyed while the exception unwinds, which leaves the mutex poisoned, as the
  // assertion below requires.
  std::thread([&] {
    try {
      auto guard = support::lock_or_recover(state);
      throw std::runtime_error("failed while holding");
    } catch (const std::runtime_error&) {
    }
  }).join();
  ASSERT_TRUE(state.poisoned());
  LogCapture log;
  // The save still goes ahead on the poisoned lock, after logging that it recovered.
  serial_core::save_metrics_file(state, path, kNow);
  EXPECT_TRUE(log.has(Level::Warn, "Recovered from poisoned mutex"));
  EXPECT_TRUE(std::filesystem::exists(platform::utf8_path(path)));
}

// --- around a manager's start and stop --------------------------------------

serial_core::LoopBody idle_loop() {
  // Sleeps in 5 ms steps until the running flag is cleared, so start and stop have live threads
  // that do no I/O.
  return [](const serial_core::LoopContext& c) {
    while (c.running->load()) c.sleep_while_running(5ms);
  };
}

// Start restores the file's metrics into the ports the scan attached. Stop then saves the live
// scales together with the ports that never attached.
TEST(ManagerMetrics, StartRestoresAttachedScalesAndStopSavesTheCurrentOnes) {
  TempDir dir;
  const std::string path = dir.file("data/scale_metrics.json");
  const std::string fallback = dir.file("scale_metrics.json");
  std::filesystem::create_directories(dir.path() / "data");
  // The fallback is readable too, but it must be ignored because the data file can be read.
  test_support::write_file(platform::utf8_path(fallback), R"({"scales": {"COM1": {"read_ok_count": 1}}})");
  // This saved_at is older than kNow, so the test can tell whether stop rewrote the file.
  test_support::write_file(platform::utf8_path(path), R"({"saved_at": "2026-01-01T00:00:00Z", "scales": {
      "COM1": {"read_ok_count": 41, "samples": [[7, true]]},
      "COM9": {"read_ok_count": 5}}})");

  serial_core::ScaleManagerOptions options;
  // The detection cache gets its own file in the temp folder, kept apart from the metrics files.
  options.cache_path = dir.file("scale_cache.json");
  options.metrics_path = path;
  options.metrics_fallback_path = fallback;
  // A short supervisor period keeps start and stop quick.
  options.supervisor_period = 10ms;
  // A fixed clock makes the saved_at written at stop predictable.
  options.clock = [] { return kNow; };
  options.bodies.hotplug_loop = idle_loop();
  options.bodies.read_loop = idle_loop();
  // The scan attaches COM1 and COM3 without opening any port.
  options.bodies.scan_pass = [](const serial_core::Config&, const std::shared_ptr<StateMutex>& state,
                                const serial_core::SharedFlag&, const serial_core::SharedFlag&) {
    auto guard = support::lock_or_recover(*state);
    for (const char* port : {"COM1", "COM3"}) guard->scales[port].port = port;
  };
  serial_core::ScaleManager manager(serial_core::Config{}, options);
  // When start returns, the restore has already run after the scan, since COM1 already has the
  // file's counter.
  manager.start();
  const auto com1 = manager.get_scale("COM1");
  ASSERT_TRUE(com1.has_value());
  // 41 comes from the data file, not 1 from the fallback.
  EXPECT_EQ(com1->read_ok_count, 41);
  EXPECT_EQ(com1->samples, (std::vector<ReadSample>{{7, true}}));
  // COM3 has no entry in the file, so its counters stay at 0.
  EXPECT_EQ(manager.get_scale("COM3")->read_ok_count, 0);
  // Stop writes the metrics file.
  manager.stop();

  const auto saved = json::parse(test_support::read_file(platform::utf8_path(path)));
  // saved_at now comes from the injected clock.
  EXPECT_EQ(saved["saved_at"], "2026-03-01T12:34:56Z");
  // COM9 was not attached: its metrics stay in the file until it is.
  EXPECT_EQ(saved["scales"].size(), 3u);
  // COM9 was parked at start and written back at stop.
  EXPECT_EQ(saved["scales"]["COM9"]["read_ok_count"], 5);
  EXPECT_EQ(saved["scales"]["COM1"]["read_ok_count"], 41);
  // A port with no samples is written with an empty array.
  EXPECT_EQ(saved["scales"]["COM3"]["samples"], json::array());
  // The working-directory file is only ever read.
  EXPECT_EQ(test_support::read_file(platform::utf8_path(fallback)),
            R"({"scales": {"COM1": {"read_ok_count": 1}}})");
}

}  // namespace
