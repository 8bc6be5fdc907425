// The discovery bridge over simulated ports on pseudo-terminals: a scale no driver
// knows becomes one draft file that reads the frames it was built from, a known one
// is handed back, silence, weak drafts, a stop, a pulled device and repeated runs
// write nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/regex.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "platform/path_join.hpp"
#include "platform/text.hpp"
#include "pty/scale_simulator.hpp"
#include "serial_core/scale_manager/discovery_bridge.hpp"

namespace {

namespace bridge = serial_core::discovery_bridge;
using serial_core::DetectorConfig;
using serial_core::DiscoveryKnown;
using serial_core::DiscoveryNoSynthesis;
using serial_core::DiscoveryOutcome;
using serial_core::DiscoverySynthesized;
using serial_core::SerialConfig;
using test_support::FrameFormat;
using test_support::LogCapture;
using test_support::ScaleSimulator;
using test_support::TempDir;
using Level = LogCapture::Level;
using namespace std::chrono_literals;

const SerialConfig k9600{9600, 8, serial_core::Parity::None, serial_core::StopBits::One};
// Long enough for well over 128 bytes at 50 frames a second, short enough for a test.
constexpr std::chrono::milliseconds kCapture{800};

// One candidate only (the time limit is tested before the second), with a short
// listening window: enough to see that no driver knows the traffic.
DetectorConfig quick_detector() {
  DetectorConfig c;
  c.phase_window_ms = 300ms;
  c.min_valid_readings = 1;
  c.port_timeout_ms = 1ms;
  c.settle_ms = 0ms;
  c.baud_scan_level = 1;
  return c;
}

class DiscoveryBridgePty : public ::testing::Test {
 protected:
  // A port repeating one frame at 50 frames a second, linked as COM3: `frame` as it
  // stands, or a CAS scale's line.
  void start(const std::string& frame, FrameFormat format = FrameFormat::Raw) {
    ScaleSimulator::Options o;
    o.port_name = "COM3";
    o.com_dir = dir_.path() / "ports";
    std::filesystem::create_directories(o.com_dir);
    o.format = format;
    o.weight = 12.34;
    o.rate_hz = 50;
    sim_ = std::make_unique<ScaleSimulator>(o);
    sim_->set_raw_frame(frame);
    sim_->export_com_dir();
    ASSERT_TRUE(sim_->wait_for_frames(1, 5s));
  }

  [[nodiscard]] std::string drafts() const {
    return platform::path_utf8(dir_.path() / "drivers" / "declarative");
  }

  [[nodiscard]] std::vector<std::string> draft_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(platform::utf8_path(drafts()), ec)) {
      names.push_back(platform::path_utf8(e.path().filename()));
    }
    return names;
  }

  DiscoveryOutcome discover(std::chrono::milliseconds capture_ms = kCapture,
                            DetectorConfig detector = quick_detector()) {
    return serial_core::probe_with_discovery(detector, "COM3", drafts(), capture_ms, k9600);
  }

  TempDir dir_;
  std::unique_ptr<ScaleSimulator> sim_;
};

TEST_F(DiscoveryBridgePty, AnUnknownScaleBecomesOneDraft) {
  start("GS 12.50 kg\r\n");
  LogCapture log;
  auto outcome = discover();

  ASSERT_TRUE(std::holds_alternative<DiscoverySynthesized>(outcome));
  const auto& synth = std::get<DiscoverySynthesized>(outcome);
  EXPECT_GE(synth.bytes, 128u);
  // The folder did not exist: it was made with its parents.
  const auto files = draft_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(synth.path, platform::join_path(drafts(), files[0]));
  EXPECT_TRUE(files[0].starts_with("_synth_auto.synth.COM3.")) << files[0];

  const auto doc = nlohmann::json::parse(test_support::read_file(platform::utf8_path(synth.path)));
  EXPECT_EQ(doc["framer"],
            (nlohmann::json{{"max_frame_bytes", 128}, {"terminator", "\r\n"}, {"type", "line"}}));
  EXPECT_EQ(doc["decoder"]["pattern"],
            R"(^\s*+GS\s*+([-+]?+\s*+\d++(?:[.,]\d++)?+)\s*+((?i:kg|kgs|lb|lbs|g|mg|oz|st|t))\s*+$)");
  // Steady weight beside its unit (0.6), unit and label in every frame.
  EXPECT_DOUBLE_EQ(doc["confidence"].get<double>(), 0.5 * 0.6 + 0.3 + 0.2);
  EXPECT_EQ(doc["spec_status"], "DRAFT");

  EXPECT_TRUE(log.has(Level::Info,
                      "discovery_bridge: detector returned None for COM3, capturing 800 ms for synthesis"));
  EXPECT_TRUE(log.has(Level::Info,
                      "discovery_bridge: persisted synth driver to " + synth.path + " (confidence 0.800)"));
}

TEST_F(DiscoveryBridgePty, ASecondRunWritesNoDuplicate) {
  start("GS 12.50 kg\r\n");
  const auto first = discover();
  ASSERT_TRUE(std::holds_alternative<DiscoverySynthesized>(first));
  const std::string path = std::get<DiscoverySynthesized>(first).path;

  LogCapture log;
  const auto second = discover();
  EXPECT_TRUE(std::holds_alternative<DiscoveryNoSynthesis>(second));
  EXPECT_EQ(draft_files().size(), 1u);
  EXPECT_EQ(log.count_prefix(Level::Info, "discovery_bridge: synth auto.synth.COM3."), 1u);
  EXPECT_EQ(log.count_prefix(Level::Info, "discovery_bridge: persisted"), 0u);
  const auto lines = log.messages(Level::Info);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& m) {
    return m.ends_with(" identical to " + path + " pending review, not persisting");
  }));
}

TEST_F(DiscoveryBridgePty, AWeakDraftIsLoggedAndNotWritten) {
  // A steady number with neither unit nor label: 0.5 x 0.3 = 0.15.
  start("12.50\r\n");
  LogCapture log;
  const auto outcome = discover();
  EXPECT_TRUE(std::holds_alternative<DiscoveryNoSynthesis>(outcome));
  EXPECT_TRUE(draft_files().empty());
  const auto lines = log.messages(Level::Info);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& m) {
    return m.starts_with("discovery_bridge: synth auto.synth.COM3.") &&
           m.ends_with(" confidence 0.150 below threshold 0.50, not persisting");
  })) << ::testing::PrintToString(lines);
}

TEST_F(DiscoveryBridgePty, AKnownScaleIsHandedBackWithoutACapture) {
  start("", FrameFormat::Cas);
  LogCapture log;
  auto outcome = discover();
  ASSERT_TRUE(std::holds_alternative<DiscoveryKnown>(outcome));
  const auto& known = std::get<DiscoveryKnown>(outcome);
  ASSERT_NE(known.result, nullptr);
  EXPECT_EQ(known.result->driver_id, "cas.legacy");
  ASSERT_TRUE(known.result->serial_port.has_value());
  EXPECT_TRUE(known.result->serial_port->is_open());
  EXPECT_EQ(log.count_prefix(Level::Info, "discovery_bridge:"), 0u);
  EXPECT_FALSE(std::filesystem::exists(platform::utf8_path(drafts())));
}

TEST_F(DiscoveryBridgePty, NoCaptureMeansNoDraft) {
  struct Case {
    std::string name;
    std::string port;
    std::chrono::milliseconds capture_ms;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"capture time 0", "COM3", 0ms, {}},
      {"a port that cannot be opened",
       "COM9",
       kCapture,
       {"discovery_bridge: failed to open COM9 for capture"}},
  };
  start("GS 12.50 kg\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Even at this rate, any read at all would bring bytes back.
    sim_->set_rate(200);
    EXPECT_TRUE(bridge::capture_raw(c.port, k9600, c.capture_ms).empty());
    const auto outcome =
        serial_core::probe_with_discovery(quick_detector(), c.port, drafts(), c.capture_ms, k9600);
    EXPECT_TRUE(std::holds_alternative<DiscoveryNoSynthesis>(outcome));
    const auto warnings = log.messages(Level::Warn);
    EXPECT_EQ(
        std::count(warnings.begin(), warnings.end(), "discovery_bridge: failed to open COM9 for capture"),
        c.warnings.empty() ? 0 : 2);
    EXPECT_TRUE(draft_files().empty());
  }
}

TEST_F(DiscoveryBridgePty, TheCaptureKeepsLineEndsAndControlBytes) {
  start("\x02GS 12.50 kg\r\n");
  const auto capture = bridge::capture_raw("COM3", k9600, 400ms);
  EXPECT_NE(capture.find("\r\n\x02GS 12.50 kg\r\n"), std::string::npos);
}

TEST_F(DiscoveryBridgePty, AStopEndsTheCaptureAndWritesNothing) {
  start("GS 12.50 kg\r\n");
  auto keep_running = std::make_shared<std::atomic<bool>>(true);
  // The flag drops once the recording is under way; the capture would last ten
  // minutes otherwise, which the test's time limit would catch.
  std::jthread stopper([&] {
    const auto seen = sim_->frames_sent();
    (void)sim_->wait_for_frames(seen + 10, 5s);
    keep_running->store(false);
  });
  (void)bridge::capture_raw("COM3", k9600, 600000ms, keep_running.get());
  stopper.join();

  // Through the whole bridge: a stopped run captures nothing and writes nothing.
  DetectorConfig detector = quick_detector();
  detector.keep_running = keep_running;
  LogCapture log;
  const auto outcome = discover(600000ms, detector);
  EXPECT_TRUE(std::holds_alternative<DiscoveryNoSynthesis>(outcome));
  EXPECT_EQ(log.count_prefix(Level::Info, "discovery_bridge:"), 0u);
  EXPECT_TRUE(draft_files().empty());
}

// What a reviewer's driver would make of one frame with the draft: the weight and
// unit its framer and pattern give (an empty unit when the draft reads none), or
// nothing when the pattern does not match.
std::optional<std::pair<double, std::string>> read_with_draft(const nlohmann::json& doc,
                                                              const std::string& frame) {
  const auto& framer = doc["framer"];
  std::string payload;
  if (framer["type"] == "line") {
    payload = frame.substr(0, frame.find(framer["terminator"].get<std::string>()));
  } else {
    const auto start = frame.find(static_cast<char>(framer["stx"].get<int>()));
    const auto stop = frame.find(static_cast<char>(framer["end"].get<int>()), start + 1);
    if (start == std::string::npos || stop == std::string::npos) return std::nullopt;
    payload = frame.substr(start + 1, stop - start - 1);
  }
  const boost::regex re(doc["decoder"]["pattern"].get<std::string>(), boost::regex::perl);
  boost::smatch m;
  if (!boost::regex_search(payload, m, re)) return std::nullopt;
  std::pair<double, std::string> out{0.0, ""};
  for (const auto& field : doc["decoder"]["fields"]) {
    std::string text = m[field["group"].get<int>()].str();
    if (field["name"] == "weight") {
      std::erase_if(text, [](char c) { return c == ' ' || c == '\t'; });
      std::replace(text.begin(), text.end(), ',', '.');
      out.first = std::stod(text);
    } else {
      std::transform(text.begin(), text.end(), text.begin(),
                     [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
      out.second = text;
    }
  }
  return out;
}

TEST(DiscoveryBridgeDrafts, EveryDraftReadsTheFramesItWasBuiltFrom) {
  struct Frame {
    std::string bytes;
    double weight;
    std::string unit;
  };
  struct Row {
    std::string name;
    std::vector<Frame> frames;  // sent in turn, over and over
    bool draft;                 // a draft is written (and must read every frame right)
    int runs = 1;               // discoveries in a row; still one draft at most
    bool vanishes = false;      // the device is pulled while the capture runs
  };
  const Row rows[] = {
      {"colon and plus sign", {{"WT:+0012.50kg\r\n", 12.50, "kg"}}, true},
      {"upper-case unit", {{"GROSS    12.55 KG\r\n", 12.55, "kg"}}, true},
      {"semicolons and a decimal comma", {{"S;0012,55;kg\r\n", 12.55, "kg"}}, true},
      {"commas and a signed weight glued to its unit",
       {{"ST,GR,+0012.34kg\r\n", 12.34, "kg"}, {"ST,GR,-0001.20kg\r\n", -1.20, "kg"}},
       true},
      {"a sign apart from its digits",
       {{"-  1.640 kg    N\r\n", -1.640, "kg"},
        {"   1.640 kg    N\r\n", 1.640, "kg"},
        {"   1.655 kg    N\r\n", 1.655, "kg"}},
       true},
      {"status letters and no unit", {{"ST,GS,   12.34\r\n", 12.34, ""}}, false},
      {"a status letter before the weight", {{"T    1.234\r\n", 1.234, ""}}, false},
      {"STX ... ETX CR", {{"\x02  12.34 kg\x03\r", 12.34, "kg"}}, true},
      {"a moving weight, discovered twice",
       {{"GS 12.50 kg\r\n", 12.50, "kg"},
        {"GS 13.75 kg\r\n", 13.75, "kg"},
        {"GS 15.20 kg\r\n", 15.20, "kg"},
        {"GS 18.05 kg\r\n", 18.05, "kg"}},
       true,
       2},
      {"a stability flag that changes, and a moving weight, discovered twice",
       {{"ST,GS,+0012.50,kg\r\n", 12.50, "kg"},
        {"ST,GS,+0013.75,kg\r\n", 13.75, "kg"},
        {"US,GS,+0015.20,kg\r\n", 15.20, "kg"}},
       true,
       2},
      {"a device pulled during the capture", {{"GS 12.50 kg\r\n", 12.50, "kg"}}, false, 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    ScaleSimulator::Options o;
    o.port_name = "COM3";
    o.com_dir = dir.path() / "ports";
    std::filesystem::create_directories(o.com_dir);
    o.format = FrameFormat::Raw;
    o.rate_hz = 50;
    ScaleSimulator sim(o);
    std::vector<std::string> frames;
    for (const auto& f : row.frames) frames.push_back(f.bytes);
    sim.set_raw_frames(frames);
    sim.export_com_dir();
    ASSERT_TRUE(sim.wait_for_frames(1, 5s));
    const std::string drafts = platform::path_utf8(dir.path() / "drafts");

    // Some rows are lines a CAS scale could send too ("-  1.640 kg" reads as its
    // simple format); a detector that wants more readings than its window can hold
    // hands every row to the capture.
    DetectorConfig detector = quick_detector();
    detector.min_valid_readings = 1000;
    detector.phase_window_ms = 100ms;
    std::vector<DiscoveryOutcome> outcomes;
    LogCapture log;
    if (row.vanishes) {
      // Well after the detector's run, well before the capture's end.
      std::jthread puller([&] {
        (void)sim.wait_for_frames(sim.frames_sent() + 100, 10s);
        sim.unplug();
      });
      outcomes.push_back(serial_core::probe_with_discovery(detector, "COM3", drafts, 20000ms, k9600));
    } else {
      for (int run = 0; run < row.runs; ++run) {
        outcomes.push_back(serial_core::probe_with_discovery(detector, "COM3", drafts, 600ms, k9600));
      }
    }

    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(platform::utf8_path(drafts), ec)) {
      files.push_back(platform::path_utf8(e.path()));
    }
    if (row.vanishes) {
      // The failed reads end the capture at once: no spinning until the deadline.
      EXPECT_EQ(log.count_prefix(Level::Debug, "discovery_bridge: capture on COM3 ended, read failed: "), 1u);
    }
    if (!row.draft) {
      EXPECT_TRUE(files.empty()) << ::testing::PrintToString(files);
      for (const auto& outcome : outcomes) EXPECT_TRUE(std::holds_alternative<DiscoveryNoSynthesis>(outcome));
      continue;
    }
    if (files.size() != 1u) {
      ADD_FAILURE() << "one draft expected: " << ::testing::PrintToString(files) << ", outcome "
                    << outcomes.front().index() << ", log "
                    << ::testing::PrintToString(log.messages(Level::Info));
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<DiscoverySynthesized>(outcomes.front()));
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
      const auto* none = std::get_if<DiscoveryNoSynthesis>(&outcomes[i]);
      ASSERT_NE(none, nullptr);
      EXPECT_EQ(none->reason, DiscoveryNoSynthesis::Reason::Duplicate);
    }
    const auto doc = nlohmann::json::parse(test_support::read_file(platform::utf8_path(files[0])));
    SCOPED_TRACE(doc.dump(2));
    for (const auto& f : row.frames) {
      SCOPED_TRACE(::testing::PrintToString(f.bytes));
      const auto reading = read_with_draft(doc, f.bytes);
      if (!reading) {
        ADD_FAILURE() << "the draft does not match the frame";
        continue;
      }
      EXPECT_NEAR(reading->first, f.weight, 1e-9);
      EXPECT_EQ(reading->second, f.unit);
    }
  }
}

}  // namespace
