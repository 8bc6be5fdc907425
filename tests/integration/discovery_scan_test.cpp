// Discovery through the real scan pass: the scale manager with its threads, a COM
// map folder and files of the test's own, and a port no driver knows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "platform/text.hpp"
#include "pty/manager_scan_test.hpp"
#include "pty/scale_simulator.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::FrameFormat;
using test_support::LogCapture;
using Level = LogCapture::Level;
using namespace std::chrono_literals;

class DiscoveryScan : public test_support::ManagerScanTest {
 protected:
  DiscoveryScan() {
    // Short windows: the port is probed twice per pass (the scan's probe and the
    // bridge's second one) before its traffic is recorded.
    config_.discovery_timeout_ms = 200;
    config_.discovery_capture_ms = 600;
    config_.discovery_declarative_dir = dir_.file("drafts/declarative");
    add_scale("COM3", FrameFormat::Raw).set_raw_frame("GS 12.50 kg\r\n");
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
