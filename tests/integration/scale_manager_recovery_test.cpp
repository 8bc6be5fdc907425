// The scale manager healing by itself, with simulated scales on pseudo-terminals:
// a port another program held, a replug during a scan, a scale that reads garbage
// after a swap, counters that stay with their port, and a port lock held by a read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "pty/manager_scan_test.hpp"
#include "pty/scale_simulator.hpp"
#include "serial_core/scale_manager/read_loop.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"
#include "support/lock_or_recover.hpp"

namespace {

using serial_core::FixedScale;
using serial_core::ManagedScale;
using serial_core::ScaleManager;
using serial_core::SharedPort;
using test_support::FrameFormat;
using test_support::LogCapture;
using test_support::ScaleSimulator;
using Level = LogCapture::Level;
using namespace std::chrono_literals;

const std::string kDash = "\xE2\x80\x94";
// What the hot-plug pass waits between two retry requests here (30 s in the service).
constexpr std::chrono::seconds kTriggerSpacing{2};
// How soon a fault must have healed: generous for a loaded machine, short of the minute
// a test waits for anything at most.
constexpr std::chrono::milliseconds kHealBound{30000};
// How long bytes without a reading are borne here (10 s in the service).
constexpr std::chrono::seconds kUnreadStretch{3};

// Another program holding a port: its own open of the device, with the advisory lock that
// the service's opens take, so that they find the port in use.
class PortGrab {
 public:
  explicit PortGrab(const std::string& device)
      : fd_(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
  ~PortGrab() { release(); }
  PortGrab(const PortGrab&) = delete;
  PortGrab& operator=(const PortGrab&) = delete;

  bool try_take() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class ManagerRecovery : public test_support::ManagerScanTest {
 protected:
  ManagerRecovery() {
    config_.discovery_timeout_ms = 400;
    config_.hotplug_interval_secs = 1;
  }

  // The real manager, with a read-loop clock the test can move on, a short spacing of the
  // hot-plug retries, and the read loop's release rule as given: the stretch without a valid
  // reading (0: off) and the failed lines it needs when lines come.
  ScaleManager& start_manager(std::chrono::seconds reprobe_after_unread_bytes = 10s,
                              std::uint32_t reprobe_after_parse_failures = 20) {
    auto o = options();
    o.bodies.hotplug_loop = [](const serial_core::LoopContext& c) {
      serial_core::hotplug_loop_body(c, serial_core::HotplugOptions{kTriggerSpacing});
    };
    serial_core::ReadLoopOptions read;
    read.clock = [offset = clock_offset_] {
      return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset->load());
    };
    read.reprobe_after_unread_bytes = reprobe_after_unread_bytes;
    read.reprobe_after_parse_failures = reprobe_after_parse_failures;
    o.bodies.read_loop = [read](const serial_core::LoopContext& c) { serial_core::read_loop_body(c, read); };
    manager_ = std::make_unique<ScaleManager>(config_, o);
    manager_->start();
    return *manager_;
  }
  void advance_read_clock(std::chrono::seconds by) {
    *clock_offset_ += std::chrono::milliseconds(by).count();
  }

  [[nodiscard]] bool retrying(const std::string& port) const {
    return with_state([&](serial_core::ScaleManagerState& s) { return s.retry_ports.count(port) != 0; });
  }
  [[nodiscard]] bool logged(Level level, const std::string& message) const {
    return log_->has(level, message);
  }
  [[nodiscard]] std::size_t count(Level level, const std::string& prefix) const {
    return log_->count_prefix(level, prefix);
  }
  static bool within(std::chrono::milliseconds bound, const std::function<bool()>& done) {
    return test_support::eventually(done, bound, 20ms);
  }

  // Unplugs the scale and waits until the manager has let it go and no scan runs, so that
  // what comes next finds the port as a returning one.
  void unplug_and_settle(ScaleSimulator& sim, const std::string& port) {
    sim.unplug(true);
    ASSERT_TRUE(eventually([&] { return !connected(port); }));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(eventually([&] { return !manager_->is_scanning(); }));
  }
  // Unplugs and replugs the scale and takes its port at once, before the next hot-plug pass
  // re-attaches it; should that pass come first all the same, the scale is attached and the
  // round is repeated. Empty when every round lost the race.
  std::unique_ptr<PortGrab> grab_after_replug(ScaleSimulator& sim, const std::string& port) {
    for (int round = 0; round < 3; ++round) {
      unplug_and_settle(sim, port);
      sim.replug();
      auto grab = std::make_unique<PortGrab>(sim.slave_path());
      if (grab->try_take()) return grab;
    }
    return nullptr;
  }
  // Replaces the scale on a port by another one.
  ScaleSimulator& swap_scale(const std::string& port, ScaleSimulator::Options o) {
    std::erase_if(sims_, [&](const auto& sim) { return sim->port_name() == port; });
    o.port_name = port;
    o.com_dir = com_dir_;
    o.rate_hz = 50;
    sims_.push_back(std::make_unique<ScaleSimulator>(o));
    return *sims_.back();
  }

  std::shared_ptr<std::atomic<std::int64_t>> clock_offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// --- a port held by another program -------------------------------------------------

// However the port was found in use, it is booked neither as a failure nor as ignored, but
// waits in the retry list, so that the hot-plug pass asks for scans until it is free again:
// released, the scale comes back without anyone asking.
TEST_F(ManagerRecovery, BusyPortComesBackOnceReleased) {
  enum class When { CachedAtStart, FreshAtStart, HotReattach, WatchdogReopen };
  const struct {
    const char* name;
    When when;
  } cases[] = {{"cached port held at start", When::CachedAtStart},
               {"fresh port held at start", When::FreshAtStart},
               {"port taken before its hot re-attach", When::HotReattach},
               {"port taken during the watchdog's reopen pause", When::WatchdogReopen}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::filesystem::remove(dir_.file("scale_cache.json"));
    LogCapture log;
    auto& sim = add_scale("COM3");
    std::unique_ptr<PortGrab> grab;

    switch (c.when) {
      case When::CachedAtStart:
      case When::FreshAtStart:
        if (c.when == When::CachedAtStart) {
          test_support::write_file(dir_.file("scale_cache.json"), R"({"scales": [{"port": "COM3",
              "baud_rate": 9600, "data_bits": 8, "parity": "None", "stop_bits": "1",
              "format": "ContinuousStandard", "last_seen": 100}], "failures": []})");
        }
        grab = std::make_unique<PortGrab>(sim.slave_path());
        ASSERT_TRUE(grab->try_take());
        start_manager();
        ASSERT_TRUE(log.has(Level::Info, "Scan skipping COM3 (in use by another program) " + kDash +
                                             " will try again at the next scan"));
        break;
      case When::HotReattach:
        start_manager();
        ASSERT_TRUE(connected("COM3"));
        grab = grab_after_replug(sim, "COM3");
        ASSERT_TRUE(grab);
        ASSERT_TRUE(eventually([&] {
          return log.has(Level::Warn,
                         "Hot re-attach: open COM3 failed " + kDash + " falling back to full scan");
        }));
        break;
      case When::WatchdogReopen: {
        start_manager();
        ASSERT_TRUE(connected("COM3"));
        grab = std::make_unique<PortGrab>(sim.slave_path());
        sim.set_silent(true);
        // Read and then silent: the silence counts from the last line read.
        ASSERT_TRUE(eventually([&] {
          const auto s = scale("COM3");
          return s && s->read_ok_count > 0 && s->consecutive_empty_count >= 2;
        }));
        advance_read_clock(40s);
        ASSERT_TRUE(eventually(
            [&] { return log.count_prefix(Level::Warn, "Silence watchdog: reopening COM3") > 0; }));
        // The port is free for the 500 ms pause between the close and the open.
        ASSERT_TRUE(test_support::eventually([&] { return grab->try_take(); }, 3000ms, 1ms));
        ASSERT_TRUE(
            eventually([&] { return log.has(Level::Info, "Silence watchdog: reopen COM3 result=FAILED"); }));
        sim.set_silent(false);
        break;
      }
    }

    ASSERT_TRUE(within(kHealBound, [&] { return retrying("COM3"); }));
    with_state([](serial_core::ScaleManagerState& s) {
      EXPECT_EQ(s.ignored_ports.count("COM3"), 0u);
      EXPECT_EQ(s.cache.failures.count("COM3"), 0u);
      return 0;
    });
    grab->release();
    EXPECT_TRUE(within(kHealBound, [&] { return connected("COM3"); }));
    EXPECT_FALSE(retrying("COM3"));
  }
}

// A busy port that turns out to hold no scale once released is ignored like any other
// port without a scale, not retried (and scanned for) every 30 s for good.
TEST_F(ManagerRecovery, BusyPortWithoutAScaleIsIgnoredOnceProbed) {
  auto& sim = add_scale("COM3");
  sim.set_silent(true);
  PortGrab grab(sim.slave_path());
  ASSERT_TRUE(grab.try_take());
  LogCapture log;
  start_manager();
  ASSERT_TRUE(retrying("COM3"));
  grab.release();
  EXPECT_TRUE(within(kHealBound, [&] {
    return with_state([](serial_core::ScaleManagerState& s) { return s.ignored_ports.count("COM3") > 0; });
  }));
  EXPECT_FALSE(retrying("COM3"));
}

// A port another program keeps (a terminal left open, another weighing program) is news
// once: the first finding is an Info (a Warn for a pinned port, which should be this
// service's, or for a replugged scale whose re-attach finds its port taken), the retries while
// it stays held are Debug lines with no scan and no failed open behind them, and its release
// is an Info again, said by the open that finds it free.
TEST_F(ManagerRecovery, PortAnotherProgramKeepsIsLoggedOnce) {
  enum class When { AtStart, PinnedAtStart, HotReattach };
  const std::string kStillHeld = "Hot-plug: COM3 still in use by another program";
  const struct {
    const char* name;
    When when;
    Level found_level;
    std::string found;
    std::string free;
  } cases[] = {
      {"a port held at start", When::AtStart, Level::Info,
       "Scan skipping COM3 (in use by another program) " + kDash + " will try again at the next scan",
       "Scan: COM3 no longer in use by another program " + kDash + " probing it"},
      {"a pinned port held at start", When::PinnedAtStart, Level::Warn,
       "Fixed scale COM3: open failed " + kDash + " will retry (single open, no probing)",
       "Fixed scale COM3: no longer in use by another program"},
      {"a port taken before its hot re-attach", When::HotReattach, Level::Warn,
       "Hot re-attach: open COM3 failed " + kDash + " falling back to full scan",
       "Scan: COM3 no longer in use by another program " + kDash + " probing it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::filesystem::remove(dir_.file("scale_cache.json"));
    config_.fixed_scales.clear();
    if (c.when == When::PinnedAtStart) {
      config_.fixed_scales = {
          FixedScale{"COM3", 9600, 8, serial_core::Parity::None, serial_core::StopBits::One, "cas.legacy"}};
    }
    auto& sim = add_scale("COM3");
    std::unique_ptr<PortGrab> grab;
    LogCapture log;
    // Every line that names the port, at Info or above.
    const auto loud_lines = [&] {
      std::size_t n = 0;
      for (const Level level : {Level::Error, Level::Warn, Level::Info}) {
        for (const auto& m : log.messages(level)) n += m.find("COM3") != std::string::npos ? 1 : 0;
      }
      return n;
    };
    if (c.when == When::HotReattach) {
      auto& manager = start_manager();
      ASSERT_TRUE(connected("COM3"));
      grab = grab_after_replug(sim, "COM3");
      ASSERT_TRUE(grab);
      ASSERT_TRUE(within(kHealBound, [&] { return log.count_prefix(c.found_level, c.found) > 0; }));
      // The scan the failed re-attach asks for has looked at the port, quietly.
      ASSERT_TRUE(within(kHealBound, [&] {
        return log.count_prefix(Level::Debug, "Scan skipping COM3 (still in use by another program)") > 0 &&
               !manager.is_scanning();
      }));
    } else {
      grab = std::make_unique<PortGrab>(sim.slave_path());
      ASSERT_TRUE(grab->try_take());
      start_manager();
    }
    ASSERT_EQ(log.count_prefix(c.found_level, c.found), 1u);
    const std::size_t loud_at_first = loud_lines();
    const std::size_t scans = log.count_prefix(Level::Info, "Performing scan");
    const std::size_t looks = log.count_prefix(Level::Debug, kStillHeld);
    // None for the held port (the unplug before a re-attach has its own, of the lost device).
    const std::size_t errors = log.messages(Level::Error).size();

    // A few retries (one every 2 s here, every 30 s in the service) while the port stays held.
    ASSERT_TRUE(within(kHealBound, [&] { return log.count_prefix(Level::Debug, kStillHeld) >= looks + 3; }));
    EXPECT_EQ(retrying("COM3"), c.when != When::PinnedAtStart);
    EXPECT_EQ(loud_lines(), loud_at_first);
    EXPECT_EQ(log.count_prefix(Level::Info, "Performing scan"), scans);
    EXPECT_EQ(log.messages(Level::Error).size(), errors);

    grab->release();
    EXPECT_TRUE(within(kHealBound, [&] { return connected("COM3"); }));
    EXPECT_EQ(log.count_prefix(Level::Info, c.free), 1u);
    EXPECT_EQ(log.count_prefix(c.found_level, c.found), 1u);
    EXPECT_EQ(log.messages(Level::Error).size(), errors);
  }
}

// A port whose scale is connected is no port to retry, however it got into the retry list (a
// scan may attach it between a hot re-attach's failed open and that re-attach's booking): the
// hot-plug pass drops it, rather than asking for a scan every 30 s for good.
TEST_F(ManagerRecovery, ConnectedPortLeavesTheRetryList) {
  add_scale("COM3");
  start_manager();
  ASSERT_TRUE(connected("COM3"));
  with_state([](serial_core::ScaleManagerState& s) { return s.retry_ports.insert("COM3").second; });
  // Two hot-plug passes later (each lists the ports).
  const auto listings = count(Level::Info, "Enumerated");
  ASSERT_TRUE(within(kHealBound, [&] { return count(Level::Info, "Enumerated") >= listings + 2; }));
  EXPECT_FALSE(retrying("COM3"));
  const auto scans = count(Level::Info, "Performing scan");
  std::this_thread::sleep_for(2 * kTriggerSpacing + 1s);
  EXPECT_EQ(count(Level::Info, "Performing scan"), scans);
  EXPECT_TRUE(connected("COM3"));
}

// --- a replug while a scan runs -----------------------------------------------------

// A scan that took its port list before a scale came back does not retire the scale
// that the hot-plug pass re-attached meanwhile.
TEST_F(ManagerRecovery, ScaleReattachedDuringAScanIsKept) {
  config_.discovery_timeout_ms = 1000;
  auto& sim = add_scale("COM3");
  auto& manager = start_manager();
  ASSERT_TRUE(connected("COM3"));
  unplug_and_settle(sim, "COM3");

  // A silent new port: the scan it brings about probes it for several seconds.
  const auto scans = count(Level::Info, "Scan complete");
  add_scale("COM5").set_silent(true);
  ASSERT_TRUE(eventually([&] { return logged(Level::Info, "Probing COM5..."); }));
  sim.replug();
  ASSERT_TRUE(eventually([&] {
    return logged(Level::Info,
                  "Hot re-attach: COM3 reopened (baud=9600) driver=cas.legacy " + kDash + " probe skipped");
  }));
  ASSERT_TRUE(manager.is_scanning());
  ASSERT_TRUE(eventually([&] { return count(Level::Info, "Scan complete") > scans; }));

  EXPECT_TRUE(connected("COM3"));
  EXPECT_EQ(count(Level::Info, "Scale disconnected (port gone): COM3"), 0u);
  const auto reads = scale("COM3")->read_ok_count;
  EXPECT_TRUE(eventually([&] { return connected("COM3") && scale("COM3")->read_ok_count > reads + 10; }));
}

// A scale lost while a scan probes a silent port, and plugged in again. The scan took its port
// list before the loss and makes every name of it "known" when it ends; the hot-plug pass must
// still see that the port's scale is gone and re-attach it when it is back. The fault showed
// when no hot-plug pass fell between the end of the scan and the replug, so the rows replug
// before the next pass, and the scale must be back within two hot-plug intervals.
class ManagerReplugAfterScan : public ManagerRecovery {
 protected:
  [[nodiscard]] std::chrono::seconds interval() const {
    return std::chrono::seconds(config_.hotplug_interval_secs);
  }

  // Starts the manager with a scale on COM3 and a silent port COM5, then asks for a full
  // scan: it probes COM5 afresh for a while (about 7 s at a 200 ms window, 12 s at 1000 ms),
  // and the first hot-plug pass comes one interval after the start. COM5 is known by then,
  // so that pass asks for no scan of its own.
  ScaleSimulator& start_and_begin_a_long_scan() {
    std::filesystem::remove(dir_.file("scale_cache.json"));
    auto& sim = add_scale("COM3");
    add_scale("COM5").set_silent(true);
    start_manager();
    EXPECT_TRUE(connected("COM3"));
    const auto probes = count(Level::Info, "Probing COM5...");
    manager_->request_full_scan();
    EXPECT_TRUE(eventually([&] { return count(Level::Info, "Probing COM5...") > probes; }));
    return sim;
  }
  [[nodiscard]] std::size_t scans_completed() const { return count(Level::Info, "Scan complete"); }
};

// The device pulled during the scan (the read loop retires it on its failed reads), plugged in
// again a moment after the scan ends: the scan ends about 7 s after the start, the first
// hot-plug pass comes 15 s after it.
TEST_F(ManagerReplugAfterScan, DeviceReplugJustAfterTheScanComesBack) {
  const struct {
    const char* name;
    std::chrono::milliseconds after_scan;
  } cases[] = {
      {"0.5 s after the scan", 500ms}, {"2 s after the scan", 2000ms}, {"5 s after the scan", 5000ms}};
  config_.hotplug_interval_secs = 15;
  config_.discovery_timeout_ms = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto& sim = start_and_begin_a_long_scan();
    const auto scans = scans_completed();
    sim.unplug(true);
    ASSERT_TRUE(eventually([&] { return !connected("COM3"); }));
    ASSERT_TRUE(eventually([&] { return scans_completed() > scans; }));
    std::this_thread::sleep_for(c.after_scan);
    sim.replug();
    ASSERT_TRUE(within(2 * interval() + 2s, [&] { return connected("COM3"); }));
    EXPECT_TRUE(eventually([&] { return connected("COM3") && scale("COM3")->read_ok_count > 0; }));
  }
}

// Only the port's name gone during the scan (the first hot-plug pass, 10 s after the start,
// retires the scale), and back during the scan's last seconds or just after it ends (about
// 12 s after the start).
TEST_F(ManagerReplugAfterScan, NameBackDuringOrJustAfterTheScanComesBack) {
  const struct {
    const char* name;
    bool during_scan;
  } cases[] = {{"back during the scan's last seconds", true}, {"back 0.5 s after the scan", false}};
  config_.hotplug_interval_secs = 10;
  config_.discovery_timeout_ms = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto& sim = start_and_begin_a_long_scan();
    const auto scans = scans_completed();
    const auto retired = count(Level::Warn, "Hot-plug: COM3 disconnected");
    const auto link = com_dir_ / "COM3";
    std::filesystem::remove(link);
    ASSERT_TRUE(
        within(interval() + 5s, [&] { return count(Level::Warn, "Hot-plug: COM3 disconnected") > retired; }));
    if (c.during_scan) {
      ASSERT_EQ(scans_completed(), scans) << "the scan should outlast the first hot-plug pass";
    } else {
      ASSERT_TRUE(eventually([&] { return scans_completed() > scans; }));
      std::this_thread::sleep_for(500ms);
    }
    std::filesystem::create_symlink(sim.slave_path(), link);
    ASSERT_TRUE(within(2 * interval() + 2s, [&] { return connected("COM3"); }));
    EXPECT_TRUE(eventually([&] { return connected("COM3") && scale("COM3")->read_ok_count > 0; }));
  }
}

// --- a scale that reads garbage ---------------------------------------------------

// A replug within five minutes re-attaches with the last settings and driver, unprobed;
// when the device on the port is now another one, or the same one set otherwise, its lines
// fail to parse, or its bytes never make a line at all (a Keli frame ends in '=', not in a
// line end). Such a scale is let go and probed afresh: by the read loop after a stretch of
// lines or bytes without a single valid reading, or by a full rescan. A scale that the old
// driver reads right is kept as it is. What was counted of the port goes on.
TEST_F(ManagerRecovery, ScaleReadingGarbageIsProbedAfresh) {
  const std::string kFailedLines = "read_loop: COM5 yields no valid reading";
  const std::string kUnreadBytes = "read_loop: COM5 receives bytes but yields no valid reading";
  const struct {
    const char* name;
    FrameFormat before;
    FrameFormat after;
    std::uint32_t baud_rate;
    bool two_stop_bits;
    // The read loop's rule off: a full rescan is asked for instead.
    bool full_rescan;
    const char* driver;
    // The read loop's Warn that lets the scale go; none when it is kept or rescanned.
    const std::string* warn;
    // One line among the new scale's bytes soon after the re-attach (a frame cut short, a
    // glitch at power-up), which fails to parse.
    bool stray_line_end;
  } cases[] = {
      {"CAS now set to two stop bits", FrameFormat::Cas, FrameFormat::Cas, 9600, true, false, "cas.legacy",
       &kFailedLines, false},
      {"CAS now set to 19200 baud", FrameFormat::Cas, FrameFormat::Cas, 19200, false, false, "cas.legacy",
       &kFailedLines, false},
      {"full rescan", FrameFormat::Cas, FrameFormat::Cas, 9600, true, true, "cas.legacy", nullptr, false},
      // The CAS parser reads the Rice Lake frame, and a probe would attach it the same way.
      {"Rice Lake where a CAS was, same settings", FrameFormat::Cas, FrameFormat::RiceLake, 9600, false,
       false, "cas.legacy", nullptr, false},
      {"Keli where a CAS was, same settings", FrameFormat::Cas, FrameFormat::Keli, 9600, false, false,
       "keli.d2008", &kUnreadBytes, false},
      {"Keli where a CAS was, one stray line", FrameFormat::Cas, FrameFormat::Keli, 9600, false, false,
       "keli.d2008", &kUnreadBytes, true},
      {"Keli where a CAS was, at 4800 baud", FrameFormat::Cas, FrameFormat::Keli, 4800, false, false,
       "keli.d2008", &kUnreadBytes, false},
      {"CAS where a Keli was", FrameFormat::Keli, FrameFormat::Cas, 9600, false, false, "cas.legacy",
       &kFailedLines, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::filesystem::remove(dir_.file("scale_cache.json"));
    std::filesystem::remove(dir_.file("scale_metrics.json"));
    // 4800 baud is among the settings from level 2 on, 19200 from level 3 on.
    config_.baud_scan_level = c.baud_rate == 9600 ? 1 : 3;
    LogCapture log;
    auto& sim = add_scale("COM5", c.before);
    auto& manager = start_manager(c.full_rescan ? 0s : kUnreadStretch);
    ASSERT_TRUE(connected("COM5"));
    ASSERT_TRUE(eventually([&] { return scale("COM5")->read_ok_count >= 10; }));
    // Counted before the unplug; the scale may be gone from the list by the replug.
    const auto read_before = scale("COM5")->read_ok_count;
    unplug_and_settle(sim, "COM5");

    ScaleSimulator::Options o;
    o.format = c.after;
    o.weight = 7.5;
    o.baud_rate = c.baud_rate;
    o.two_stop_bits = c.two_stop_bits;
    auto& swapped = swap_scale("COM5", o);
    ASSERT_TRUE(
        eventually([&] { return log.count_prefix(Level::Info, "Hot re-attach: COM5 reopened") > 0; }));
    if (c.stray_line_end) {
      // Once the read loop reads the new scale.
      std::this_thread::sleep_for(500ms);
      // The bytes before the first line end pass the CAS parser's lenient look; the line
      // after it does not, and it is the newest line the port hands over.
      swapped.write_raw("\r\n\xFF\xFE\r\n");
      ASSERT_TRUE(eventually([&] { return log.count_prefix(Level::Warn, "Parse failed on COM5") > 0; }));
    }
    if (c.full_rescan) {
      ASSERT_TRUE(eventually([&] { return scale("COM5")->read_parse_fail_count >= 40; }));
      manager.request_full_scan();
    }

    ASSERT_TRUE(within(kHealBound, [&] {
      const auto s = scale("COM5");
      return s && s->status == "connected" && s->config.baud_rate == c.baud_rate &&
             (s->config.stop_bits == serial_core::StopBits::Two) == c.two_stop_bits &&
             s->driver_id == c.driver && std::abs(s->last_reading.weight - 7.5) < 1e-9;
    }));
    for (const auto* warn : {&kFailedLines, &kUnreadBytes}) {
      EXPECT_EQ(log.count_prefix(Level::Warn, *warn), warn == c.warn ? 1u : 0u) << *warn;
    }
    EXPECT_TRUE(eventually([&] { return scale("COM5")->read_ok_count > read_before + 10; }));
    if (c.warn == &kFailedLines || c.full_rescan) {
      EXPECT_GE(scale("COM5")->read_parse_fail_count, 10);
    }
  }
}

// A scale on a noisy line reads now and then: it stays attached, whatever runs of lines fail
// to parse between its readings. One that yields no valid reading at all for the stretch is let
// go and probed afresh, as a swapped scale is, also when it sends a line only now and then (a
// scale that prints when stable or on a key), with quiet gaps longer than the stretch.
TEST_F(ManagerRecovery, NoisyScaleStaysWhileAScaleThatNeverReadsIsProbedAfresh) {
  const std::string kReleased = "read_loop: COM3 yields no valid reading";
  const struct {
    const char* name;
    // Share of the lines that are valid readings.
    double valid_share;
    double rate_hz;
    // The read loop's release rule: the stretch, and the failed lines it needs.
    std::chrono::seconds stretch;
    std::uint32_t failed_lines;
    std::chrono::seconds watch;
    bool released;
  } cases[] = {
      {"one line in ten valid (a noisy cable)", 0.1, 20, 10s, 20, 100s, false},
      {"no valid line any more", 0.0, 20, 10s, 20, 30s, true},
      {"no valid line any more, one line every 4 s", 0.0, 0.25, 3s, 3, 40s, true},
  };
  constexpr double kAttachRate = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::filesystem::remove(dir_.file("scale_cache.json"));
    const std::string valid = test_support::make_frame(FrameFormat::Cas, 12.34, true, "kg");
    ScaleSimulator::Options o;
    o.format = FrameFormat::Raw;
    auto& sim = swap_scale("COM3", o);
    sim.set_raw_frames({valid});
    sim.set_rate(kAttachRate);
    LogCapture log;
    start_manager(c.stretch, c.failed_lines);
    ASSERT_TRUE(connected("COM3"));

    // A seeded mix: the valid frame, or noise of its length (what a receiver makes of a
    // damaged frame) ending in the line end.
    std::mt19937 random(20261214);
    std::bernoulli_distribution is_valid(c.valid_share);
    std::uniform_int_distribution<int> noise_byte(0x80, 0xFF);
    std::vector<std::string> frames;
    std::size_t longest_noise = 0;
    std::size_t noise_run = 0;
    for (int i = 0; i < 2000; ++i) {
      if (is_valid(random)) {
        frames.push_back(valid);
        noise_run = 0;
        continue;
      }
      std::string noise;
      for (std::size_t k = 0; k + 2 < valid.size(); ++k)
        noise.push_back(static_cast<char>(noise_byte(random)));
      frames.push_back(noise + "\r\n");
      longest_noise = std::max(longest_noise, ++noise_run);
    }
    if (!c.released) {
      // The mix itself never goes half the stretch without a reading.
      ASSERT_LT(static_cast<double>(longest_noise), static_cast<double>(c.stretch.count()) * c.rate_hz / 2);
    }
    const auto ok_before = scale("COM3")->read_ok_count;
    const auto scans = log.count_prefix(Level::Info, "Performing scan");
    const auto probes = log.count_prefix(Level::Info, "Probing COM3");
    sim.set_raw_frames(frames);
    sim.set_rate(c.rate_hz);

    if (c.released) {
      EXPECT_TRUE(within(c.watch, [&] { return log.count_prefix(Level::Warn, kReleased) > 0; }));
      EXPECT_TRUE(eventually([&] { return log.count_prefix(Level::Info, "Probing COM3") > probes; }));
      continue;
    }
    // Watched all along: never let go, never unavailable, and reading.
    std::size_t unavailable = 0;
    const auto end = std::chrono::steady_clock::now() + c.watch;
    while (std::chrono::steady_clock::now() < end) {
      unavailable += connected("COM3") ? 0 : 1;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(unavailable, 0u);
    EXPECT_EQ(log.count_prefix(Level::Warn, kReleased), 0u);
    EXPECT_EQ(log.count_prefix(Level::Warn, "read_loop: COM3 receives bytes"), 0u);
    EXPECT_EQ(log.count_prefix(Level::Info, "Performing scan"), scans);
    const auto s = scale("COM3");
    ASSERT_TRUE(s);
    EXPECT_GT(s->read_ok_count, ok_before + 100);
    EXPECT_GT(s->read_parse_fail_count, 500);
  }
}

// A pinned scale is never probed (the pin spares a fragile USB-serial driver), so it keeps
// its port whatever it reads: the read loop only says, once, that nothing reads.
TEST_F(ManagerRecovery, PinnedScaleYieldingNoReadingKeepsItsPort) {
  const struct {
    const char* name;
    FrameFormat format;
    bool two_stop_bits;
    const char* warn;
  } cases[] = {
      {"lines that fail to parse", FrameFormat::Cas, true, "Fixed scale COM5: no valid reading from "},
      {"bytes that make no line", FrameFormat::Keli, false,
       "Fixed scale COM5: receives bytes but yields no valid reading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    config_.fixed_scales = {
        FixedScale{"COM5", 9600, 8, serial_core::Parity::None, serial_core::StopBits::One, "cas.legacy"}};
    LogCapture log;
    ScaleSimulator::Options o;
    o.format = c.format;
    o.two_stop_bits = c.two_stop_bits;
    swap_scale("COM5", o);
    start_manager(kUnreadStretch);
    ASSERT_TRUE(connected("COM5"));
    ASSERT_TRUE(within(kHealBound, [&] { return log.count_prefix(Level::Warn, c.warn) > 0; }));
    // Longer than another stretch: the same fault is not reported again.
    std::this_thread::sleep_for(kUnreadStretch + 1s);
    EXPECT_EQ(log.count_prefix(Level::Warn, c.warn), 1u);
    EXPECT_EQ(log.count_prefix(Level::Warn, "Fixed scale COM5: "), 1u);
    EXPECT_EQ(log.count_prefix(Level::Warn, "read_loop: COM5 "), 0u);
    EXPECT_TRUE(connected("COM5"));
    EXPECT_EQ(scale("COM5")->driver_id, "cas.legacy");
  }
}

// --- counters -----------------------------------------------------------------------

// A port's counters and samples stay with the port: those saved by an earlier run apply
// when the port attaches later, and those of this run go on across a hot re-attach.
TEST_F(ManagerRecovery, CountersStayWithThePort) {
  enum class Path { RestoredThenAttached, HotReattach };
  const struct {
    const char* name;
    Path path;
  } cases[] = {{"saved figures of a port that attaches later", Path::RestoredThenAttached},
               {"hot re-attach", Path::HotReattach}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::filesystem::remove(dir_.file("scale_metrics.json"));
    std::int32_t before = 0;
    if (c.path == Path::RestoredThenAttached) {
      test_support::write_file(dir_.file("scale_metrics.json"), R"({"saved_at": "2026-01-01T00:00:00Z",
          "scales": {"COM3": {"read_empty_count": 5, "read_ok_count": 700, "read_parse_fail_count": 3,
          "reopen_fail_count": 0, "samples": [[1000, true], [2000, false]]}}})");
      before = 700;
      start_manager();
      ASSERT_FALSE(scale("COM3").has_value());
      add_scale("COM3");
    } else {
      auto& sim = add_scale("COM3");
      start_manager();
      ASSERT_TRUE(eventually([&] { return connected("COM3") && scale("COM3")->read_ok_count >= 50; }));
      // Counted before the unplug; the scale may be gone from the list by the replug.
      before = scale("COM3")->read_ok_count;
      unplug_and_settle(sim, "COM3");
      sim.replug();
    }
    ASSERT_TRUE(eventually([&] { return connected("COM3"); }));
    EXPECT_GE(scale("COM3")->read_ok_count, before);
    ASSERT_TRUE(eventually([&] { return scale("COM3")->read_ok_count > before + 10; }));
    if (c.path == Path::RestoredThenAttached) {
      EXPECT_GE(scale("COM3")->read_parse_fail_count, 3);
      EXPECT_EQ(scale("COM3")->samples.front().timestamp, 1000u);
    }
    manager_->stop();
    const auto file = nlohmann::json::parse(test_support::read_file(dir_.path() / "scale_metrics.json"));
    EXPECT_GT(file["scales"]["COM3"]["read_ok_count"].get<std::int32_t>(), before);
  }
}

// --- the port lock ------------------------------------------------------------------

// A read holds its port's lock for up to half a second. The scan's look at the attached
// scales and the hot-plug pass's look at the pinned ones never wait for it under the state
// lock: here the lock of a pinned port is held throughout, and still a full scan ends, the
// hot-plug pass goes on beating and the API gets the state lock.
TEST_F(ManagerRecovery, HeldPortLockHoldsUpNeitherScanNorHotplugNorApi) {
  add_scale("COM3");
  add_scale("COM5");
  config_.fixed_scales = {
      FixedScale{"COM5", 9600, 8, serial_core::Parity::None, serial_core::StopBits::One, "cas.legacy"}};
  auto& manager = start_manager();
  ASSERT_TRUE(connected("COM3"));
  ASSERT_TRUE(connected("COM5"));
  const SharedPort pinned = handle("COM5");
  ASSERT_TRUE(pinned);

  ASSERT_TRUE(eventually([&] { return manager.heartbeats().hotplug_loop != 0; }));
  {
    const auto held = pinned->lock();
    // A beat more than one interval after this one: a whole pass went by meanwhile.
    const auto beat = manager.heartbeats().hotplug_loop;
    EXPECT_TRUE(within(20s, [&] { return manager.heartbeats().hotplug_loop > beat + 1500; }));
    EXPECT_TRUE(manager.try_get_scales().has_value());

    const auto scans = count(Level::Info, "Scan complete");
    manager.request_full_scan();
    EXPECT_TRUE(within(20s, [&] { return count(Level::Info, "Scan complete") > scans; }));
    EXPECT_TRUE(manager.try_get_scales().has_value());
  }
  EXPECT_TRUE(connected("COM5"));
}

}  // namespace
