// The scale manager's scan pass and hot-plug tracking against simulated scales
// on pseudo-terminals: the real manager with its threads, a COM map folder,
// cache, metrics and configuration file of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "common/log_capture.hpp"
#include "common/scoped_env.hpp"
#include "pty/manager_scan_test.hpp"
#include "pty/scale_simulator.hpp"
#include "serial_core/detection/scale_cache.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"
#include "serial_core/serial/serial_port.hpp"
#include "support/logger.hpp"

namespace {

namespace fs = std::filesystem;
using serial_core::FixedScale;
using serial_core::ScaleManager;
using serial_core::SharedPort;
using test_support::FrameFormat;
using test_support::LogCapture;
using test_support::ScaleSimulator;
using test_support::ScopedEnv;
using Level = LogCapture::Level;
using namespace std::chrono_literals;

const std::string kDash = "\xE2\x80\x94";

class ScaleManagerScan : public test_support::ManagerScanTest {
 protected:
  ScaleManagerScan() {
    config_.discovery_timeout_ms = 400;
    config_.hotplug_interval_secs = 1;
  }

  ScaleSimulator& add_silent_port(const std::string& port) {
    auto& sim = add_scale(port);
    sim.set_silent(true);
    return sim;
  }
  void side_file(const std::string& port, const std::string& json) const {
    test_support::write_file(com_dir_ / (port + ".device.json"), json);
  }

  [[nodiscard]] bool logged(Level level, const std::string& message) const {
    return log_->has(level, message);
  }
  [[nodiscard]] std::size_t count(Level level, const std::string& prefix) const {
    return log_->count_prefix(level, prefix);
  }
};

// --- the first pass ------------------------------------------------------------------

TEST_F(ScaleManagerScan, FindsStreamingScalesAndAttachesThemWithTheirReadings) {
  add_scale("COM3", FrameFormat::Cas, 12.34);
  add_scale("COM4", FrameFormat::Keli, 43.21);
  add_silent_port("COM5");
  auto& manager = make_manager();
  manager.start();

  const struct {
    std::string port;
    std::string driver;
    double weight;
  } rows[] = {{"COM3", "cas.legacy", 12.34}, {"COM4", "keli.d2008", 43.21}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.port);
    const auto s = scale(row.port);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->status, "connected");
    EXPECT_EQ(s->driver_id, row.driver);
    EXPECT_EQ(s->config.baud_rate, 9600u);
    EXPECT_NEAR(s->last_reading.weight, row.weight, 1e-9);
    // The detector's port was handed over, still open.
    const auto port = handle(row.port);
    ASSERT_TRUE(port);
    EXPECT_TRUE(support::lock_or_recover(*port)->is_open());
    EXPECT_TRUE(logged(
        Level::Info,
        "Port " + row.port + " transferred from detector for continuous reading " + kDash + " " + row.port));
  }
  EXPECT_FALSE(scale("COM5").has_value());
  EXPECT_TRUE(logged(Level::Info, "Scan complete: 2 scale(s) active"));
  with_state([](serial_core::ScaleManagerState& s) {
    EXPECT_EQ(s.ignored_ports, (std::set<std::string>{"COM5"}));
    EXPECT_EQ(s.known_ports, (std::set<std::string>{"COM3", "COM4", "COM5"}));
    EXPECT_EQ(s.cache.failures.at("COM5").fail_count, 1);
    return 0;
  });
  // The detections are remembered for the next start.
  serial_core::ScaleCache cache(dir_.file("scale_cache.json"));
  cache.load();
  ASSERT_EQ(cache.scales.count("COM4"), 1u);
  EXPECT_EQ(cache.scales.at("COM4").driver_id, "keli.d2008");
  manager.stop();
}

// A fixed scale (written in lower case) is opened with its own settings and
// never probed; being attached, it is no port to retry any more.
TEST_F(ScaleManagerScan, FixedScaleIsAttachedWithoutProbing) {
  add_scale("COM5");
  config_.fixed_scales = {
      FixedScale{"com5", 9600, 8, serial_core::Parity::None, serial_core::StopBits::One, "cas.legacy"}};
  auto& manager = make_manager();
  with_state([](serial_core::ScaleManagerState& s) { return s.retry_ports.insert("COM5"); });
  manager.start();

  ASSERT_TRUE(connected("COM5"));
  EXPECT_EQ(scale("COM5")->driver_id, "cas.legacy");
  EXPECT_TRUE(logged(
      Level::Info,
      "Fixed scale COM5: opened persistently (baud=9600, 8None1) driver=cas.legacy " + kDash + " COM5"));
  EXPECT_EQ(count(Level::Info, "Probing COM5"), 0u);
  EXPECT_TRUE(with_state([](serial_core::ScaleManagerState& s) { return s.retry_ports.empty(); }));
  manager.stop();
}

// A CH340 adapter with settings in the cache is pinned before any probe (with
// the driver the cache names), attached as a fixed scale, and the pin joins
// the configuration file without losing what the file held.
TEST_F(ScaleManagerScan, Ch34xPortWithCachedSettingsIsPinnedFromTheCache) {
  add_scale("COM6", FrameFormat::Keli, 5.5);
  side_file("COM6", R"({"friendly_name": "USB-SERIAL CH340", "hardware_id": "USB\\VID_1A86&PID_7523"})");
  test_support::write_file(dir_.file("scale_cache.json"), R"({"scales": [{"port": "com6", "baud_rate": 9600,
      "data_bits": 8, "parity": "None", "stop_bits": "1", "format": "Generic", "last_seen": 100,
      "driver_id": "keli.d2008"}], "failures": []})");
  test_support::write_file(dir_.file("config.json"),
                           R"({"api_port": 18555, "fixed_scales": [{"port": "COM9", "baud_rate": 2400}]})");
  auto& manager = make_manager();
  manager.start();

  EXPECT_TRUE(
      logged(Level::Warn, "Auto-detected CH340/CH341 on COM6 with cached config (baud=9600) " + kDash +
                              " pinning port persistently (fixed_scales) to prevent CH341S64.SYS BSOD"));
  ASSERT_TRUE(connected("COM6"));
  EXPECT_EQ(scale("COM6")->driver_id, "keli.d2008");
  EXPECT_EQ(count(Level::Info, "Probing COM6"), 0u);

  const auto file = nlohmann::json::parse(test_support::read_file(dir_.path() / "config.json"));
  EXPECT_EQ(file["api_port"], 18555);
  ASSERT_EQ(file["fixed_scales"].size(), 2u);
  EXPECT_EQ(file["fixed_scales"][0]["port"], "COM9");
  EXPECT_EQ(file["fixed_scales"][1]["port"], "COM6");
  EXPECT_EQ(file["fixed_scales"][1]["driver_id"], "keli.d2008");
  manager.stop();
}

TEST_F(ScaleManagerScan, PortTheDeviceFilterExcludesIsSkipped) {
  add_scale("COM7");
  side_file("COM7", R"({"class": "Modem", "friendly_name": "Fax"})");
  auto& manager = make_manager();
  manager.start();
  EXPECT_TRUE(logged(Level::Info, "Scan skipping COM7 (Modem device class: Fax)"));
  EXPECT_EQ(count(Level::Info, "Probing COM7"), 0u);
  EXPECT_FALSE(scale("COM7").has_value());
  EXPECT_TRUE(logged(Level::Info, "Scan complete: 0 scale(s) active"));
  manager.stop();
}

TEST_F(ScaleManagerScan, SafeModeProbesNothingButAttachesFixedScales) {
  add_scale("COM3");
  add_scale("COM5");
  config_.safe_mode = true;
  config_.fixed_scales = {
      FixedScale{"COM5", 9600, 8, serial_core::Parity::None, serial_core::StopBits::One, "cas.legacy"}};
  auto& manager = make_manager();
  manager.start();
  EXPECT_TRUE(logged(Level::Warn, "Safe mode: probing disabled (1 candidate port(s) skipped) " + kDash +
                                      " only fixed/pinned scales are attached"));
  EXPECT_EQ(count(Level::Info, "Probing "), 0u);
  EXPECT_TRUE(connected("COM5"));
  EXPECT_FALSE(scale("COM3").has_value());
  EXPECT_TRUE(with_state([](serial_core::ScaleManagerState& s) { return s.ignored_ports.empty(); }));
  manager.stop();
}

// A port that another program holds open (here: a second opener, as a
// detection session would be) may well carry a scale: it is neither booked as
// a failure nor ignored, but waits in the retry list for a later pass.
TEST_F(ScaleManagerScan, PortHeldByAnotherOpenerIsNeitherFailedNorIgnored) {
  add_scale("COM3");
  serial_core::SerialPort holder;
  ASSERT_TRUE(holder.open("COM3", serial_core::SerialConfig{}));
  auto& manager = make_manager();
  manager.start();
  EXPECT_TRUE(logged(Level::Info, "Scan skipping COM3 (in use by another program) " + kDash +
                                      " will try again at the next scan"));
  with_state([](serial_core::ScaleManagerState& s) {
    EXPECT_EQ(s.ignored_ports.count("COM3"), 0u);
    EXPECT_EQ(s.cache.failures.count("COM3"), 0u);
    EXPECT_EQ(s.retry_ports.count("COM3"), 1u);
    return 0;
  });
  manager.stop();
}

// --- hot-plug -----------------------------------------------------------------------

// Unplugged, the scale is marked "disconnected"; plugged in again, it is
// re-attached with its last settings without a probe, on a new port handle.
TEST_F(ScaleManagerScan, UnplugAndReplugReattachWithoutProbing) {
  auto& sim = add_scale("COM3");
  auto& manager = make_manager();
  manager.start();
  ASSERT_TRUE(connected("COM3"));
  const SharedPort first = handle("COM3");
  ASSERT_TRUE(first);
  const auto probes = count(Level::Info, "Probing COM3");

  // The hot-plug pass or the read loop (whichever notices first) marks it;
  // the read loop also asks for a scan. Both get to see the port gone before
  // it comes back, so that the hot-plug pass is the one that finds it back.
  sim.unplug(true);
  ASSERT_TRUE(eventually([&] { return !connected("COM3"); }));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(eventually([&] { return !manager.is_scanning(); }));

  sim.replug();
  ASSERT_TRUE(eventually([&] { return connected("COM3"); }));
  EXPECT_TRUE(eventually([&] {
    return logged(Level::Info,
                  "Hot re-attach: COM3 reopened (baud=9600) driver=cas.legacy " + kDash + " probe skipped");
  }));
  EXPECT_EQ(count(Level::Info, "Probing COM3"), probes);
  const SharedPort second = handle("COM3");
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), first.get());
  EXPECT_TRUE(support::lock_or_recover(*second)->is_open());
  manager.stop();
}

// A port list that cannot be read is not a machine whose ports have all gone.
TEST_F(ScaleManagerScan, UnreadablePortListKeepsTheAttachedScales) {
  add_scale("COM3");
  auto& manager = make_manager();
  manager.start();
  ASSERT_TRUE(connected("COM3"));

  // A file where the COM map folder should be: the list cannot be read.
  const fs::path not_a_folder = dir_.path() / "not_a_folder";
  test_support::write_file(not_a_folder, "x");
  ScopedEnv broken("ZELTO_COM_DIR", not_a_folder.string());
  ASSERT_TRUE(eventually([&] {
    return logged(Level::Warn, "Hot-plug: the COM port list could not be read " + kDash + " pass skipped");
  }));
  manager.request_full_scan();
  ASSERT_TRUE(eventually([&] {
    return logged(Level::Warn,
                  "Scan aborted: the COM port list could not be read " + kDash + " attached scales kept");
  }));
  EXPECT_TRUE(connected("COM3"));
  EXPECT_EQ(count(Level::Warn, "Hot-plug: COM3 disconnected"), 0u);
  EXPECT_EQ(count(Level::Info, "Scale disconnected (port gone): COM3"), 0u);
  manager.stop();
}

// With no pause configured, hot-plug passes still come at most about once a
// second rather than back to back (which would keep a core busy).
TEST_F(ScaleManagerScan, HotplugIntervalZeroKeepsAOneSecondFloor) {
  config_.hotplug_interval_secs = 0;
  auto& manager = make_manager();
  manager.start();
  std::this_thread::sleep_for(2500ms);
  manager.stop();
  // One enumeration for the first pass, a few for the hot-plug passes; back
  // to back there would be thousands.
  EXPECT_LT(count(Level::Info, "Enumerated 0 COM port(s)"), 10u);
}

// --- discovery ---------------------------------------------------------------------

// A port that only starts talking while discovery looks at it turns out to
// speak a known driver's protocol: it is attached, not booked as a failure.
TEST_F(ScaleManagerScan, PortDiscoveryRecognisesIsAttached) {
  auto& sim = add_silent_port("COM3");
  config_.discovery_enabled = true;
  config_.discovery_capture_ms = 200;
  auto& manager = make_manager();
  std::thread starter([&] { manager.start(); });
  ASSERT_TRUE(eventually([&] { return logged(Level::Debug, "No CAS scale detected on COM3"); }));
  sim.set_silent(false);
  starter.join();

  ASSERT_TRUE(connected("COM3"));
  EXPECT_TRUE(logged(Level::Info, "Scan complete: 1 scale(s) active"));
  with_state([](serial_core::ScaleManagerState& s) {
    EXPECT_EQ(s.ignored_ports.count("COM3"), 0u);
    EXPECT_EQ(s.cache.failures.count("COM3"), 0u);
    return 0;
  });
  manager.stop();
}

// --- stopping ----------------------------------------------------------------------

// A stop in the middle of a probe does not wait for it: with a minute-long
// listening window, a stop that waited would take over a minute.
TEST_F(ScaleManagerScan, StopIsPromptDuringAScanPass) {
  enum class Where { FirstPassInsideStart, PassOnTheScanThread };
  const struct {
    const char* name;
    Where where;
  } cases[] = {{"first pass inside start", Where::FirstPassInsideStart},
               {"pass on the scan thread", Where::PassOnTheScanThread}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sims_.clear();
    config_.discovery_timeout_ms = 60000;
    if (c.where == Where::FirstPassInsideStart) add_silent_port("COM3");
    LogCapture log;
    auto& manager = make_manager();
    std::atomic<int> ticks{0};
    std::atomic<bool> started{false};
    std::thread starter([&] {
      manager.start([&] { ++ticks; });
      started = true;
    });
    if (c.where == Where::PassOnTheScanThread) {
      ASSERT_TRUE(eventually([&] { return started.load(); }));
      // A new port: the hot-plug tracking asks for a pass, which probes it.
      add_silent_port("COM3");
    }
    ASSERT_TRUE(eventually([&] { return log.has(Level::Info, "Probing COM3..."); }));
    if (c.where == Where::FirstPassInsideStart) {
      // A long first pass shows progress while it runs.
      ASSERT_TRUE(eventually([&] { return ticks.load() > 0; }));
    }
    const auto before = std::chrono::steady_clock::now();
    manager.stop();
    starter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    EXPECT_FALSE(manager.is_scanning());
    // A probe cut short is no failed probe.
    with_state([](serial_core::ScaleManagerState& s) {
      EXPECT_EQ(s.ignored_ports.count("COM3"), 0u);
      EXPECT_EQ(s.cache.failures.count("COM3"), 0u);
      return 0;
    });
    manager_.reset();
  }
}

}  // namespace
