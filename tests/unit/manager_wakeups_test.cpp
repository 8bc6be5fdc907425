// Threads that wait are woken by what they wait for: a stop ends every long
// pause of the scale manager's threads and of a port probe at once, and a
// scan request reaches an idle scan loop without waiting for its poll.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "common/eventually.hpp"
#include "common/manager_options.hpp"
#include "common/temp_dir.hpp"
#include "serial_core/detection/scale_detector.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"
#include "support/wake_signal.hpp"

namespace {

using serial_core::Config;
using serial_core::LoopContext;
using serial_core::ScaleManager;
using serial_core::ScaleManagerOptions;
using test_support::eventually;
using test_support::kPatience;
using test_support::TempDir;
using namespace std::chrono_literals;

// Far longer than any wake-up on a loaded machine (the shared patience), far shorter than
// these hour-long pauses: a thread that is not woken shows up as a miss of that bound.
constexpr auto kLongPause = std::chrono::hours(1);

// A manager whose every thread spends its time in hour-long waits: the
// supervisor's period, the scan loop's poll and the pauses of both loops.
class ManagerWakeupsTest : public ::testing::Test {
 protected:
  ScaleManagerOptions options() {
    auto o = test_support::manager_options_in(dir);
    o.supervisor_period = kLongPause;
    o.scan_poll = kLongPause;
    o.bodies.scan_pass = [this](const Config&, const std::shared_ptr<serial_core::StateMutex>&,
                                const serial_core::SharedFlag&, const serial_core::SharedFlag&) { ++scans; };
    const auto pausing = [](const LoopContext& c) {
      while (c.running->load()) {
        c.beat();
        (void)c.sleep_while_running(kLongPause);
      }
    };
    o.bodies.hotplug_loop = pausing;
    o.bodies.read_loop = pausing;
    return o;
  }

  static bool all_beat(const ScaleManager& manager) {
    const auto h = manager.heartbeats();
    return h.scan_loop != 0 && h.hotplug_loop != 0 && h.read_loop != 0 && h.supervisor != 0;
  }

  TempDir dir;
  Config config;
  std::atomic<int> scans{0};
};

TEST_F(ManagerWakeupsTest, AStopWakesEveryWaitingThreadAtOnce) {
  ScaleManager manager(config, options());
  manager.start();
  ASSERT_TRUE(eventually([&] { return all_beat(manager); }));
  auto stopped = std::async(std::launch::async, [&] { manager.stop(); });
  EXPECT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
  stopped.get();
}

TEST_F(ManagerWakeupsTest, AScanRequestWakesTheIdleScanLoop) {
  ScaleManager manager(config, options());
  manager.start();
  ASSERT_EQ(scans.load(), 1);  // the first pass, inside `start`
  ASSERT_TRUE(eventually([&] { return all_beat(manager); }));
  for (int pass = 2; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    manager.request_full_scan();
    ASSERT_TRUE(eventually([&] { return scans.load() == pass; }));
  }
  manager.stop();
}

// A probe's pause (the settle time, the pause before a retry) ends as soon as
// its owner clears the run flag and notifies the wake-up.
TEST(DetectorPause, EndsAtOnceWhenTheOwnerStops) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  serial_core::DetectorConfig config;
  config.keep_running = running;
  config.wake = std::make_shared<support::WakeSignal>();
  auto paused = std::async(std::launch::async,
                           [&] { return serial_core::detail::pause_while_running(config, 3'600'000ms); });
  // Whether the pause has begun or not, it must end once the flag is cleared.
  std::this_thread::sleep_for(10ms);
  running->store(false);
  config.wake->notify();
  ASSERT_EQ(paused.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(paused.get());
}

}  // namespace
