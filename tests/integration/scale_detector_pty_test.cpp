// The port detector against simulated scales on pseudo-terminals: which scales
// it finds, with which settings and driver, what it refuses to count, the port
// time limit and the order of a probe with cached settings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "pty/scale_simulator.hpp"
#include "serial_core/detection/scale_detector.hpp"
#include "serial_core/drivers/cas/cas_protocol.hpp"
#include "serial_core/serial/serial_port.hpp"

namespace {

using serial_core::DetectionResult;
using serial_core::DetectorConfig;
using serial_core::ScaleFormat;
using serial_core::SerialConfig;
using test_support::FrameFormat;
using test_support::LogCapture;
using test_support::ScaleSimulator;
using Level = LogCapture::Level;
using namespace std::chrono_literals;

const SerialConfig k9600{9600, 8, serial_core::Parity::None, serial_core::StopBits::One};
const SerialConfig k2400{2400, 8, serial_core::Parity::None, serial_core::StopBits::One};
const SerialConfig k4800{4800, 8, serial_core::Parity::None, serial_core::StopBits::One};

// Short windows keep a walk over several wrong settings quick; at 50 frames a
// second a listening phase still sees several frames even on a loaded machine.
// Where the first setting tried is the scale's own, the window ends at its
// first frame, so a long one costs nothing and rides out any stall.
constexpr std::chrono::milliseconds kWinsAtOnce{5000};

DetectorConfig quick(std::uint32_t level) {
  DetectorConfig c;
  c.phase_window_ms = 600ms;
  c.min_valid_readings = 1;
  c.port_timeout_ms = 0ms;
  c.settle_ms = 0ms;
  c.baud_scan_level = level;
  return c;
}

ScaleSimulator::Options scale(FrameFormat format, std::uint32_t baud) {
  ScaleSimulator::Options o;
  o.port_name = "COM3";
  o.format = format;
  o.weight = 12.34;
  o.rate_hz = 50;
  o.baud_rate = baud;
  return o;
}

// One entry per setting the port was brought to, in order: the baud rate of
// each "Opened" or "Reconfigured" record, 0 for a failed open. A candidate
// whose reconfiguration fails is reopened, so it still leaves one entry. (A
// PTY cannot take even parity, so those candidates fail to open there.)
std::vector<std::uint32_t> settings_applied(const LogCapture& log) {
  std::vector<std::uint32_t> bauds;
  for (const auto& r : log.records()) {
    for (const std::string prefix : {"Opened COM3 at ", "Reconfigured COM3 at "}) {
      if (r.message.rfind(prefix, 0) == 0) bauds.push_back(std::stoul(r.message.substr(prefix.size())));
    }
    if (r.message.rfind("Failed to open COM3", 0) == 0) bauds.push_back(0);
  }
  return bauds;
}

// The same list with every entry that a PTY may refuse (0) taken as a wildcard.
void expect_settings(const std::vector<std::uint32_t>& got, const std::vector<std::uint32_t>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    if (got[i] != 0) {
      EXPECT_EQ(got[i], expected[i]);
    }
  }
}

// The detector's own records (Info and Warn), in order.
std::vector<std::string> detector_lines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.records()) {
    const bool ours = r.message.rfind("Probing ", 0) == 0 || r.message.rfind("Cache ", 0) == 0 ||
                      r.message.rfind("Detected ", 0) == 0 || r.message.rfind("Settling ", 0) == 0 ||
                      r.message.rfind("No CAS ", 0) == 0;
    if (ours) out.push_back(r.message);
  }
  return out;
}

class ScaleDetectorPty : public ::testing::Test {
 protected:
  void start(const ScaleSimulator::Options& options) {
    sim_ = std::make_unique<ScaleSimulator>(options);
    sim_->export_com_dir();
  }
  std::unique_ptr<ScaleSimulator> sim_;
};

TEST_F(ScaleDetectorPty, FindsEachScaleWithItsSettingsDriverAndFormat) {
  struct Case {
    std::string name;
    FrameFormat format;
    std::uint32_t scale_baud;
    std::uint32_t level;
    std::chrono::milliseconds phase_window_ms;
    SerialConfig expected_config;
    std::string expected_driver;
    ScaleFormat expected_format;
    std::optional<std::uint8_t> expected_delimiter;
    std::string expected_detected_line;
  };
  const Case cases[] = {
      {"CAS text line at 9600, level 1", FrameFormat::Cas, 9600, 1, kWinsAtOnce, k9600, "cas.legacy",
       ScaleFormat::ContinuousStandard, std::nullopt,
       "Detected scale on COM3 at 9600 baud via driver cas.legacy (1 valid readings)"},
      {"Rice Lake frame through the CAS parser", FrameFormat::RiceLake, 9600, 1, kWinsAtOnce, k9600,
       "cas.legacy", ScaleFormat::RiceLakeIQ, std::nullopt,
       "Detected scale on COM3 at 9600 baud via driver cas.legacy (1 valid readings)"},
      {"CAS at 2400 found at level 2", FrameFormat::Cas, 2400, 2, 1500ms, k2400, "cas.legacy",
       ScaleFormat::ContinuousStandard, std::nullopt,
       "Detected scale on COM3 at 2400 baud via driver cas.legacy (1 valid readings)"},
      {"CAS at 4800 found at level 3", FrameFormat::Cas, 4800, 3, 1500ms, k4800, "cas.legacy",
       ScaleFormat::ContinuousStandard, std::nullopt,
       "Detected scale on COM3 at 4800 baud via driver cas.legacy (1 valid readings)"},
      {"Keli '=' frames in the delimiter phase", FrameFormat::Keli, 9600, 1, 600ms, k9600, "keli.d2008",
       ScaleFormat::Unknown, std::uint8_t{'='},
       "Detected scale on COM3 at 9600 baud via driver keli.d2008 (1 valid readings, delimiter-framed)"},
      // Straight after the purge the first frame's leading '=' cuts an empty
      // piece: that must not pass for silence.
      {"Keli with no listening phase", FrameFormat::Keli, 9600, 1, 0ms, k9600, "keli.d2008",
       ScaleFormat::Unknown, std::uint8_t{'='},
       "Detected scale on COM3 at 9600 baud via driver keli.d2008 (1 valid readings, delimiter-framed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(scale(c.format, c.scale_baud));
    DetectorConfig config = quick(c.level);
    config.phase_window_ms = c.phase_window_ms;
    LogCapture log;
    auto found = serial_core::probe_port(config, "COM3");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->port, "COM3");
    EXPECT_EQ(found->config, c.expected_config);
    EXPECT_EQ(found->driver_id, c.expected_driver);
    EXPECT_EQ(found->format, c.expected_format);
    EXPECT_DOUBLE_EQ(found->reading.weight, 12.34);
    EXPECT_TRUE(found->reading.in_range);
    EXPECT_FALSE(found->reading.raw.empty());
    EXPECT_TRUE(log.has(Level::Info, c.expected_detected_line));

    // The result hands over the port still open at the winning settings, with
    // the winner's delimiter, ready to read the scale's frames.
    ASSERT_TRUE(found->serial_port.has_value());
    serial_core::SerialPort& port = *found->serial_port;
    EXPECT_TRUE(port.is_open());
    EXPECT_EQ(port.config(), c.expected_config);
    EXPECT_EQ(port.delimiter(), c.expected_delimiter);
    EXPECT_TRUE(sim_->settings_match());
    const serial_core::Bytes line = port.read_line(5000ms);
    ASSERT_FALSE(line.empty());
    if (c.expected_driver == "keli.d2008") {
      EXPECT_EQ(line, "43.2100");  // the payload of "=43.2100", cut at the delimiter
    }
  }
}

TEST_F(ScaleDetectorPty, ScaleAtAnotherBaudRateIsNotFoundAtLevelOne) {
  start(scale(FrameFormat::Cas, 2400));
  DetectorConfig config = quick(1);
  config.phase_window_ms = 300ms;  // nothing to wait for: every setting fails
  LogCapture log;
  auto found = serial_core::probe_port(config, "COM3");
  EXPECT_FALSE(found.has_value());
  // All seven settings at 9600 were tried (opened once, then reconfigured),
  // and the port was left closed for others.
  expect_settings(settings_applied(log), std::vector<std::uint32_t>(7, 9600));
  EXPECT_TRUE(log.has(Level::Debug, "Closed COM3"));
  const auto lines = detector_lines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Probing COM3...");
  EXPECT_EQ(lines.back(), "No CAS scale detected on COM3");
  EXPECT_EQ(log.messages(Level::Warn), std::vector<std::string>{});
}

TEST_F(ScaleDetectorPty, OnlyInRangeNonGenericReadingsCountInTheLineParserPhase) {
  struct Case {
    std::string name;
    std::string frame;
    ScaleFormat parsed_as;  // checked first, so the row tests what it claims
    std::chrono::milliseconds phase_window_ms;
    bool detected;
  };
  const Case cases[] = {
      {"stable reading", "ST,GS,+  12.34kg\r\n", ScaleFormat::ContinuousStandard, kWinsAtOnce, true},
      {"moving reading still counts", "US,GS,+  12.34kg\r\n", ScaleFormat::ContinuousStandard, kWinsAtOnce,
       true},
      {"overload is not counted", "OL,GS,+  12.34kg\r\n", ScaleFormat::ContinuousStandard, 600ms, false},
      {"a bare number (Generic) is not counted", "W 12 x\r\n", ScaleFormat::Generic, 600ms, false},
      {"no listening phase: the CAS line goes unseen", "ST,GS,+  12.34kg\r\n",
       ScaleFormat::ContinuousStandard, 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = c.frame.substr(0, c.frame.size() - 2);
    ASSERT_EQ(serial_core::CasProtocol::detect_format(line), c.parsed_as);
    auto options = scale(FrameFormat::Raw, 9600);
    start(options);
    sim_->set_raw_frame(c.frame);

    serial_core::SerialPort port;
    DetectorConfig config = quick(1);
    config.phase_window_ms = c.phase_window_ms;
    DetectionResult result;
    LogCapture log;
    EXPECT_EQ(serial_core::probe_candidate(config, port, "COM3", k9600, result), c.detected);
    if (c.detected) {
      EXPECT_EQ(result.reading.raw, line);
      EXPECT_EQ(result.driver_id, "cas.legacy");
    } else {
      // A failed candidate leaves the port open at its settings for the next one.
      EXPECT_TRUE(port.is_open());
      EXPECT_EQ(port.config(), k9600);
      EXPECT_EQ(port.delimiter(), std::nullopt);
      EXPECT_EQ(log.count_prefix(Level::Info, "Detected scale"), 0u);
    }
  }
}

TEST_F(ScaleDetectorPty, MinValidReadingsZeroActsAsOneAndLargerCountsNeedMoreLines) {
  const std::uint32_t counts[] = {0, 1, 3};
  for (std::uint32_t n : counts) {
    SCOPED_TRACE(n);
    start(scale(FrameFormat::Cas, 9600));
    DetectorConfig config = quick(1);
    config.phase_window_ms = 5000ms;  // room for three frames on a loaded machine
    config.min_valid_readings = n;
    LogCapture log;
    auto found = serial_core::probe_port(config, "COM3");
    ASSERT_TRUE(found.has_value());
    const std::uint32_t shown = n == 0 ? 1 : n;
    EXPECT_TRUE(log.has(Level::Info, "Detected scale on COM3 at 9600 baud via driver cas.legacy (" +
                                         std::to_string(shown) + " valid readings)"));
  }
}

TEST_F(ScaleDetectorPty, PortTimeLimitStopsTheWalkBeforeTheNextCandidate) {
  auto options = scale(FrameFormat::Cas, 9600);
  options.rate_hz = 0;  // a silent port: every candidate fails
  start(options);
  DetectorConfig config = quick(1);
  config.phase_window_ms = 300ms;
  config.port_timeout_ms = 1ms;  // over once the first candidate ran
  LogCapture log;
  auto found = serial_core::probe_port(config, "COM3");
  EXPECT_FALSE(found.has_value());
  EXPECT_EQ(log.messages(Level::Warn), std::vector<std::string>{"Probing COM3 aborted: port timeout (1ms)"});
  // The limit is only tested between candidates: the walk ends after at most
  // one of the seven settings.
  EXPECT_LE(settings_applied(log).size(), 1u);
  const auto lines = detector_lines(log);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "No CAS scale detected on COM3");
}

TEST_F(ScaleDetectorPty, SettleStepOpensOnceThenTheFirstCandidateReconfigures) {
  start(scale(FrameFormat::Cas, 9600));
  DetectorConfig config = quick(1);
  config.phase_window_ms = kWinsAtOnce;
  config.settle_ms = 200ms;
  LogCapture log;
  auto found = serial_core::probe_port(config, "COM3");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->config, k9600);
  EXPECT_EQ(detector_lines(log),
            (std::vector<std::string>{
                "Probing COM3...",
                "Settling COM3 for 200ms (DTR reset)",
                "Detected scale on COM3 at 9600 baud via driver cas.legacy (1 valid readings)",
            }));
  // Opened by the settle step, then reconfigured (with a DTR pulse) by the first candidate.
  EXPECT_EQ(settings_applied(log), (std::vector<std::uint32_t>{9600, 9600}));
  EXPECT_EQ(log.count_prefix(Level::Info, "Opened COM3"), 1u);
}

TEST_F(ScaleDetectorPty, CachedSettingsAreTriedTwiceFirstAndNeverAgainInTheWalk) {
  struct Case {
    std::string name;
    std::uint32_t scale_baud;
    SerialConfig cached;
    std::uint32_t level;
    // A probe that finds nothing has no frame to wait for, so a short window
    // only saves time there.
    std::chrono::milliseconds phase_window_ms;
    std::chrono::milliseconds port_timeout_ms;
    std::optional<SerialConfig> expected;
    std::vector<std::uint32_t> expected_settings;  // bauds as the port was brought to them
    std::vector<std::string> expected_lines;
  };
  const Case cases[] = {
      {"cache hit",
       9600,
       k9600,
       1,
       600ms,
       0ms,
       k9600,
       {9600},
       {"Probing COM3 with cached config (9600 baud)...",
        "Detected scale on COM3 at 9600 baud via driver cas.legacy (1 valid readings)",
        "Cache hit: COM3 detected with cached config"}},
      {"stale cache: the walk skips the cached setting",
       4800,
       k2400,
       2,
       600ms,
       0ms,
       k4800,
       {2400, 2400, 9600, 4800},
       {"Probing COM3 with cached config (2400 baud)...", "Cache retry: COM3 -- closing and reopening",
        "Cache miss for COM3 -- falling back to full probe",
        "Detected scale on COM3 at 4800 baud via driver cas.legacy (1 valid readings)"}},
      // The two cached tries alone take longer than the limit (two 600 ms
      // windows, the 100 ms close and the 500 ms pause): the limit must start
      // only with the walk, whose first setting then still gets its turn.
      {"time limit starts with the walk",
       9600,
       k2400,
       1,
       600ms,
       1000ms,
       k9600,
       {2400, 2400, 9600},
       {"Probing COM3 with cached config (2400 baud)...", "Cache retry: COM3 -- closing and reopening",
        "Cache miss for COM3 -- falling back to full probe",
        "Detected scale on COM3 at 9600 baud via driver cas.legacy (1 valid readings)"}},
      {"nothing found",
       4800,
       k9600,
       1,
       300ms,
       0ms,
       std::nullopt,
       {9600, 9600, 9600, 9600, 9600, 9600, 9600, 9600},  // twice cached, then the six others
       {"Probing COM3 with cached config (9600 baud)...", "Cache retry: COM3 -- closing and reopening",
        "Cache miss for COM3 -- falling back to full probe", "No CAS scale detected on COM3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(scale(FrameFormat::Cas, c.scale_baud));
    DetectorConfig config = quick(c.level);
    config.phase_window_ms = c.phase_window_ms;
    config.port_timeout_ms = c.port_timeout_ms;
    LogCapture log;
    auto found = serial_core::probe_with_cached_config(config, "COM3", c.cached);
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->config, *c.expected);
      ASSERT_TRUE(found->serial_port.has_value());
      EXPECT_TRUE(found->serial_port->is_open());
    }
    expect_settings(settings_applied(log), c.expected_settings);
    EXPECT_EQ(detector_lines(log), c.expected_lines);
  }
}

TEST_F(ScaleDetectorPty, DroppingAResultClosesItsPort) {
  start(scale(FrameFormat::Cas, 9600));
  LogCapture log;
  {
    DetectorConfig config = quick(1);
    config.phase_window_ms = kWinsAtOnce;
    auto found = serial_core::probe_port(config, "COM3");
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(log.has(Level::Debug, "Closed COM3"));
    // Moving the result along keeps one owner of the open port.
    DetectionResult moved = std::move(*found);
    ASSERT_TRUE(moved.serial_port.has_value());
    EXPECT_TRUE(moved.serial_port->is_open());
  }
  EXPECT_EQ(log.count_prefix(Level::Debug, "Closed COM3"), 1u);
}

}  // namespace
