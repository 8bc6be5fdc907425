// The discovery bridge over simulated ports on pseudo-terminals: a scale no driver
// knows becomes one draft file, a known one is handed back, silence, weak drafts,
// a stop and repeated runs write nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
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
  EXPECT_EQ(doc["decoder"]["pattern"], R"(^\s*GS\s*(-?\d+(?:[.,]\d+)?)\s*(kg|kgs|lb|lbs|g|mg|oz|st|t)\s*$)");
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

}  // namespace
