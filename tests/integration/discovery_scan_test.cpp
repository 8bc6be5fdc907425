// Discovery through the real scan pass: the scale manager with its threads, a COM
// map folder and files of the test's own, and a port no driver knows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "platform/environment.hpp"
#include "platform/text.hpp"
#include "pty/scale_simulator.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"
#include "support/logger.hpp"

namespace {

namespace fs = std::filesystem;
using serial_core::Config;
using serial_core::ScaleManager;
using serial_core::ScaleManagerOptions;
using test_support::FrameFormat;
using test_support::LogCapture;
using test_support::ScaleSimulator;
using test_support::ScopedEnv;
using test_support::TempDir;
using Level = LogCapture::Level;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds patience = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class DiscoveryScan : public ::testing::Test {
 protected:
  DiscoveryScan()
      : com_dir_((fs::create_directories(dir_.path() / "ports"), dir_.path() / "ports")),
        com_env_("ZELTO_COM_DIR", com_dir_.string()),
        data_env_("ProgramData", (dir_.path() / "programdata").string()),
        was_installed_(support::logger::enabled(Level::Error)) {
    // Records of every thread reach the log file that the capture reads.
    if (!was_installed_) support::logger::init(dir_.file("boot.log"), 10, 1);
    log_.emplace();
    // Short windows: the port is probed twice per pass (the scan's probe and the
    // bridge's second one) before its traffic is recorded.
    config_.discovery_timeout_ms = 200;
    config_.discovery_capture_ms = 600;
    config_.log_path = dir_.file("logs/service.log");
    config_.audit_jsonl_path = dir_.file("logs/audit.jsonl");
    config_.discovery_declarative_dir = dir_.file("drafts/declarative");
    config_.config_path = dir_.file("config.json");

    ScaleSimulator::Options o;
    o.port_name = "COM3";
    o.com_dir = com_dir_;
    o.format = FrameFormat::Raw;
    o.rate_hz = 50;
    sim_ = std::make_unique<ScaleSimulator>(o);
    sim_->set_raw_frame("GS 12.50 kg\r\n");
  }
  ~DiscoveryScan() override {
    manager_.reset();
    sim_.reset();
    log_.reset();
    if (!was_installed_) support::logger::detail::uninstall();
  }

  ScaleManager& make_manager() {
    ScaleManagerOptions o;
    o.cache_path = dir_.file("scale_cache.json");
    o.metrics_path = dir_.file("scale_metrics.json");
    o.metrics_fallback_path = dir_.file("scale_metrics_fallback.json");
    manager_ = std::make_unique<ScaleManager>(config_, o);
    return *manager_;
  }

  [[nodiscard]] std::vector<std::string> drafts() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(platform::utf8_path(config_.discovery_declarative_dir), ec)) {
      names.push_back(platform::path_utf8(e.path().filename()));
    }
    return names;
  }

  [[nodiscard]] std::size_t discovery_lines() const {
    std::size_t n = 0;
    for (const auto& r : log_->records()) {
      n += r.message.starts_with("discovery") ? 1 : 0;
    }
    return n;
  }

  TempDir dir_;
  fs::path com_dir_;
  ScopedEnv com_env_;
  ScopedEnv data_env_;
  bool was_installed_;
  std::optional<LogCapture> log_;
  Config config_;
  std::unique_ptr<ScaleSimulator> sim_;
  std::unique_ptr<ScaleManager> manager_;
};

TEST_F(DiscoveryScan, AnUnknownScaleYieldsOneDraftAcrossScans) {
  config_.discovery_enabled = true;
  auto& manager = make_manager();
  manager.start();

  // The first pass ran inside start.
  const auto files = drafts();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("_synth_auto.synth.COM3.")) << files[0];
  EXPECT_EQ(log_->count_prefix(Level::Info, "discovery: synthesised driver for COM3 ("), 1u);
  EXPECT_FALSE(manager.get_scale("COM3").has_value());

  // A full scan probes the port again and finds the same protocol: the draft
  // already waiting for review is not written a second time.
  manager.request_full_scan();
  ASSERT_TRUE(
      eventually([&] { return log_->count_prefix(Level::Debug, "discovery: no synthesis for COM3") >= 1; }));
  EXPECT_EQ(log_->count_prefix(Level::Info, "discovery_bridge: synth auto.synth.COM3."), 1u);
  EXPECT_EQ(drafts(), files);
  manager.stop();
}

TEST_F(DiscoveryScan, DiscoveryOffWritesNothing) {
  auto& manager = make_manager();
  manager.start();
  EXPECT_TRUE(log_->has(Level::Debug, "No CAS scale detected on COM3"));
  EXPECT_FALSE(fs::exists(platform::utf8_path(config_.discovery_declarative_dir)));
  EXPECT_EQ(discovery_lines(), 0u);
  manager.stop();
}

}  // namespace
