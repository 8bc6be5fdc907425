// The port detector's walk at higher baud levels: what level 1 finds is found
// at every level, a silent port is given up as early as at level 1, a port
// held by another opener is reported as busy, and a stop ends a probe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/log_capture.hpp"
#include "pty/scale_simulator.hpp"
#include "serial_core/detection/scale_detector.hpp"
#include "serial_core/serial/serial_port.hpp"

namespace {

using serial_core::DetectorConfig;
using test_support::FrameFormat;
using test_support::LogCapture;
using test_support::ScaleSimulator;
using Level = LogCapture::Level;
using namespace std::chrono_literals;

// Short listening windows and a port time limit that level 1 fills with a few
// candidates, as the default 2 s windows fill the default 15 s.
DetectorConfig walk(std::uint32_t level) {
  DetectorConfig c;
  c.phase_window_ms = 400ms;
  c.port_timeout_ms = 2500ms;
  c.baud_scan_level = level;
  return c;
}

ScaleSimulator::Options odd_parity_scale() {
  ScaleSimulator::Options o;
  o.port_name = "COM3";
  o.format = FrameFormat::Cas;
  o.weight = 7.5;
  o.rate_hz = 50;
  o.baud_rate = 9600;
  o.odd_parity = true;
  return o;
}

// 9600 8-Odd-1 is the third setting at level 1 but the twelfth of seventy at
// level 5: a walk under one time limit for the whole matrix never got there.
TEST(ScaleDetectorLevels, EveryLevelFindsWhatLevelOneFinds) {
  ScaleSimulator sim(odd_parity_scale());
  sim.export_com_dir();
  for (std::uint32_t level : {1u, 2u, 5u}) {
    SCOPED_TRACE(level);
    auto found = serial_core::probe_port(walk(level), "COM3");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->config.baud_rate, 9600u);
    EXPECT_EQ(found->config.parity, serial_core::Parity::Odd);
    EXPECT_EQ(found->config.parity.text(), "Odd");
    EXPECT_NEAR(found->reading.weight, 7.5, 1e-9);
  }
}

// A port that brings no byte at all has no scale at any setting: at level 5
// it is given up after the first time limit, not walked for ten.
TEST(ScaleDetectorLevels, SilentPortIsGivenUpAfterTheFirstLimit) {
  ScaleSimulator sim(odd_parity_scale());
  sim.export_com_dir();
  sim.set_silent(true);
  LogCapture log;
  const auto found = serial_core::probe_port(walk(5), "COM3");
  EXPECT_FALSE(found.has_value());
  EXPECT_FALSE(found.port_busy);
  EXPECT_TRUE(log.has(Level::Warn, "Probing COM3 aborted: port timeout (2500ms)"));
  // Far fewer settings than the seventy of the matrix were tried.
  EXPECT_LT(log.count_prefix(Level::Info, "Opened COM3") + log.count_prefix(Level::Info, "Reconfigured COM3"),
            35u);
}

TEST(ScaleDetectorLevels, PortHeldByAnotherOpenerIsBusy) {
  ScaleSimulator sim(odd_parity_scale());
  sim.export_com_dir();
  serial_core::SerialPort holder;
  ASSERT_TRUE(holder.open("COM3", serial_core::SerialConfig{}));
  for (std::chrono::milliseconds settle : {0ms, 200ms}) {
    SCOPED_TRACE(settle.count());
    DetectorConfig c = walk(1);
    c.settle_ms = settle;
    const auto plain = serial_core::probe_port(c, "COM3");
    EXPECT_FALSE(plain.has_value());
    EXPECT_TRUE(plain.port_busy);
    const auto cached = serial_core::probe_with_cached_config(c, "COM3", serial_core::SerialConfig{});
    EXPECT_FALSE(cached.has_value());
    EXPECT_TRUE(cached.port_busy);
  }
}

// A cleared run flag ends a probe in the middle of a minute-long window.
TEST(ScaleDetectorLevels, ClearedRunFlagEndsAProbe) {
  ScaleSimulator sim(odd_parity_scale());
  sim.export_com_dir();
  sim.set_silent(true);
  auto running = std::make_shared<std::atomic<bool>>(true);
  DetectorConfig c = walk(5);
  c.phase_window_ms = 60000ms;
  c.port_timeout_ms = 0ms;
  c.keep_running = running;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    running->store(false);
  });
  const auto before = std::chrono::steady_clock::now();
  const auto found = serial_core::probe_port(c, "COM3");
  stopper.join();
  EXPECT_FALSE(found.has_value());
  EXPECT_FALSE(found.port_busy);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
}

}  // namespace
