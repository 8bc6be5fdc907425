// The scale manager's account of itself with simulated scales on pseudo-terminals: its
// threads named for top -H and debuggers, the scan thread's heartbeat through long probes,
// the read rate of a fast scale, and the watch over the ports between scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api_server/api_server.hpp"
#include "common/http_client.hpp"
#include "pty/manager_scan_test.hpp"
#include "pty/scale_simulator.hpp"
#include "serial_core/scale_manager/discovery_bridge.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"
#include "support/logger.hpp"

namespace {

namespace fs = std::filesystem;
using serial_core::ScaleManager;
using serial_core::unix_millis;
using Level = support::logger::Level;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// The names of this process's threads as the kernel shows them (top -H, ps -L, gdb).
std::set<std::string> thread_names() {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

class ManagerHealthPty : public test_support::ManagerScanTest {
 protected:
  ManagerHealthPty() {
    config_.discovery_timeout_ms = 400;
    config_.hotplug_interval_secs = 1;
  }
};

TEST_F(ManagerHealthPty, ThreadsOfTheManagerAndTheApiAreNamed) {
  add_scale("COM3");
  auto manager = std::make_shared<ScaleManager>(config_, options());
  manager->start();
  auto config = std::make_shared<serial_core::Config>(config_);
  config->api_port = 0;
  api_server::ApiServer api;
  api.start(manager, config);
  ASSERT_TRUE(api.bound_port().has_value());

  test_support::HttpClient health(*api.bound_port());
  ASSERT_TRUE(health.send("GET /events/health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(health.read_head());
  test_support::HttpClient weight(*api.bound_port());
  ASSERT_TRUE(weight.send("GET /events/weight HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(weight.read_head());

  // A read worker lives for one read of its port, so the names are gathered over a while.
  const std::set<std::string> wanted = {"supervisor", "scan_loop", "hotplug_loop", "read_loop", "read_COM3",
                                        "api_server", "http_io",   "sse_health",   "sse_weight"};
  std::set<std::string> seen;
  const bool all_seen = eventually([&] {
    for (auto& name : thread_names()) seen.insert(name);
    return std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end());
  });
  std::string shown;
  for (const auto& name : seen) shown += name + " ";
  EXPECT_TRUE(all_seen) << "threads seen: " << shown;

  health.close();
  weight.close();
  api.stop();
  manager->stop();
}

// A probe can take far longer than the heartbeat limit of "scan_loop" (a higher baud scan
// level, discovery): the thread beats from inside it, so the health report never takes a
// working scan for a dead thread.
TEST_F(ManagerHealthPty, ScanLoopBeatsThroughALongProbe) {
  // Seven candidates of 2 s each at level 1: about 15 s of probing a silent port.
  config_.discovery_timeout_ms = 2000;
  auto& manager = make_manager();
  manager.start();
  // Plugged in after the start: the hot-plug pass asks "scan_loop" to probe it.
  add_scale("COM5").set_silent(true);
  ASSERT_TRUE(eventually([&] { return log_->has(Level::Info, "Probing COM5..."); }));
  const std::uint64_t under_way_at = unix_millis(Clock::now());
  // Only a beat from within the pass counts: once the pass is over the idle loop beats anyway.
  EXPECT_TRUE(test_support::eventually(
      [&] { return manager.is_scanning() && manager.heartbeats().scan_loop >= under_way_at + 2000; }, 30s,
      20ms));
  manager.stop();
}

// The discovery capture runs on the scan thread for `discovery_capture_ms` after a whole
// second probe: it reports progress between its reads, which the scan turns into beats.
TEST_F(ManagerHealthPty, DiscoveryCaptureReportsProgress) {
  add_scale("COM5").set_silent(true);
  std::atomic<int> calls{0};
  (void)serial_core::discovery_bridge::capture_raw("COM5", serial_core::SerialConfig{}, 1500ms, nullptr,
                                                   [&] { ++calls; });
  // Reads of at most 100 ms each: far more calls than this even on a loaded machine.
  EXPECT_GE(calls.load(), 3);
}

// Every line of the last minute counts, far beyond the 120 outcomes of the ring.
TEST_F(ManagerHealthPty, ReadsPerSecondCountsEveryLineOfTheMinute) {
  add_scale("COM3");  // 50 lines a second
  auto& manager = make_manager();
  manager.start();
  const auto started = Clock::now();
  serial_core::ServiceHealth report;
  ASSERT_TRUE(eventually([&] {
    report = manager.evaluate_health(started, "test");
    return report.scales.size() == 1 &&
           report.scales[0].read_ok_count + report.scales[0].read_parse_fail_count >= 200;
  }));
  ASSERT_LT(Clock::now() - started, 50s) << "too slow to keep every line within the minute";
  const auto& scale = report.scales[0];
  EXPECT_NEAR(scale.reads_per_second * 60.0, scale.read_ok_count + scale.read_parse_fail_count, 1e-6);
  EXPECT_EQ(scale.error_rate_60s, 0.0);
  manager.stop();
}

// Nothing scans on a timer. An hour after the last scan, a service whose hot-plug passes
// still list the ports is healthy; one whose ports nobody lists any more is degraded and
// says how long ago they were last looked at.
TEST_F(ManagerHealthPty, PortListingsKeepAnIdleServiceHealthy) {
  struct Case {
    std::string name;
    bool lists_ports;
  };
  const Case cases[] = {{"hot-plug passes list the ports", true}, {"nothing lists the ports", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    add_scale("COM3");
    // The manager's clock runs an hour ahead once the first scan is done.
    auto ahead = std::make_shared<std::atomic<bool>>(false);
    auto o = options();
    o.clock = [ahead] { return Clock::now() + (ahead->load() ? 1h : 0h); };
    o.supervisor_period = 200ms;
    if (!c.lists_ports) {
      // A hot-plug thread that beats but never gets to list the ports.
      o.bodies.hotplug_loop = [](const serial_core::LoopContext& context) {
        while (context.running->load()) {
          context.beat();
          if (!context.sleep_while_running(100ms)) return;
        }
      };
    }
    manager_ = std::make_unique<ScaleManager>(config_, o);
    manager_->start();
    ASSERT_TRUE(eventually([&] {
      const auto s = manager_->get_scale("COM3");
      return s && s->status == "connected";
    }));
    ahead->store(true);
    // Every thread beats under the new time; two beats of "hotplug_loop" under it have a
    // whole pass between them.
    const std::uint64_t from = unix_millis(o.clock());
    std::uint64_t first = 0;
    ASSERT_TRUE(eventually([&] {
      const auto beats = manager_->heartbeats();
      if (first == 0 && beats.hotplug_loop >= from) first = beats.hotplug_loop;
      return first != 0 && beats.hotplug_loop > first &&
             std::min({beats.scan_loop, beats.read_loop, beats.supervisor}) >= from;
    }));
    // Fresh readings too, under the new time.
    ASSERT_TRUE(eventually([&] {
      const auto s = manager_->get_scale("COM3");
      return s && s->weight_timestamp >= Clock::time_point(std::chrono::milliseconds(from));
    }));

    const auto report = manager_->evaluate_health(o.clock() - 2h, "test");
    if (c.lists_ports) {
      EXPECT_EQ(report.status, "healthy");
      EXPECT_TRUE(report.issues.empty()) << report.issues.front();
    } else {
      EXPECT_EQ(report.status, "degraded");
      ASSERT_EQ(report.issues.size(), 1u);
      EXPECT_TRUE(report.issues[0].starts_with("Last scan was 36")) << report.issues[0];
      EXPECT_TRUE(report.issues[0].ends_with("s ago (interval is 1s)")) << report.issues[0];
    }
    manager_->stop();
  }
}

}  // namespace
