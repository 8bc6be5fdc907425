// Continuous reading through the real scale manager and its threads, with
// simulated scales on pseudo-terminals: readings and counters, several ports
// at once, the silence watchdog under an injected clock, dead ports, re-attached
// ports, a failing read loop, and the 30-second metrics save.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/all_threads_log.hpp"
#include "common/eventually.hpp"
#include "common/log_capture.hpp"
#include "common/manager_options.hpp"
#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "platform/text.hpp"
#include "pty/scale_simulator.hpp"
#include "serial_core/drivers/cas/cas_legacy.hpp"
#include "serial_core/drivers/cas/cas_protocol.hpp"
#include "serial_core/drivers/driver_registry.hpp"
#include "serial_core/scale_manager/read_loop.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"
#include "support/lock_or_recover.hpp"
#include "support/logger.hpp"

namespace {

using serial_core::Config;
using serial_core::ManagedScale;
using serial_core::ScaleFormat;
using serial_core::ScaleManager;
using serial_core::SerialConfig;
using serial_core::SerialPort;
using support::PoisonMutex;
using test_support::AllThreadsLog;
using test_support::eventually;
using test_support::FrameFormat;
using test_support::kPatience;
using test_support::LogCapture;
using test_support::ScaleSimulator;
using test_support::ScopedEnv;
using test_support::TempDir;
using Level = LogCapture::Level;
using namespace std::chrono_literals;

const SerialConfig k9600{9600, 8, serial_core::Parity::None, serial_core::StopBits::One};

// A monotonic clock that a test can move forward: real time plus an offset.
struct TestClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  void advance(std::chrono::seconds by) { *offset_ms += std::chrono::milliseconds(by).count(); }
  serial_core::SteadyClock clock() const {
    return [offset = offset_ms] {
      return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset->load());
    };
  }
};

// Opens the port and puts it into the state as an attach of the scan does,
// always with a new handle.
void attach(serial_core::StateMutex& state, const std::string& port, const std::string& driver_id) {
  auto handle = std::make_shared<support::PoisonMutex<SerialPort>>();
  ASSERT_TRUE(handle->lock()->open(port, k9600));
  ManagedScale scale;
  scale.port = port;
  scale.config = k9600;
  scale.driver_id = driver_id;
  scale.status = "connected";
  scale.last_raw_timestamp = scale.weight_timestamp = std::chrono::system_clock::now();
  auto s = support::lock_or_recover(state);
  s->scales.insert_or_assign(port, scale);
  s->ports.insert_or_assign(port, handle);
  s->known_ports.insert(port);
  // As the scan's own attach does: an idle read loop starts on the port at once.
  if (s->wake) s->wake->notify();
}

// A manager over simulated scales in one COM map folder. Its scan pass attaches
// the ports listed in `attach_on_scan` (all of them at start) and counts passes.
class ReadLoopTest : public ::testing::Test {
 protected:
  ~ReadLoopTest() override {
    manager_.reset();
    sims_.clear();
  }

  ScaleSimulator& add_scale(const std::string& port, double rate_hz, FrameFormat format = FrameFormat::Cas) {
    ScaleSimulator::Options o;
    o.port_name = port;
    o.com_dir = com_dir_.path();
    o.format = format;
    o.weight = 12.34;
    o.rate_hz = rate_hz;
    sims_.push_back(std::make_unique<ScaleSimulator>(o));
    std::lock_guard lock(mutex_);
    attach_on_scan_.emplace_back(port, "cas.legacy");
    return *sims_.back();
  }
  void set_driver(const std::string& port, const std::string& driver_id) {
    std::lock_guard lock(mutex_);
    for (auto& [p, d] : attach_on_scan_) {
      if (p == port) d = driver_id;
    }
  }

  ScaleManager& start() {
    auto o = test_support::manager_options_in(dir_);
    o.supervisor_period = 10ms;
    o.scan_poll = 1ms;
    o.bodies.scan_pass = [this](const Config&, const std::shared_ptr<serial_core::StateMutex>& state,
                                const serial_core::SharedFlag&, const serial_core::SharedFlag&) {
      std::vector<std::pair<std::string, std::string>> ports;
      {
        std::lock_guard lock(mutex_);
        ports = attach_on_scan_;
      }
      for (const auto& [port, driver] : ports) attach(*state, port, driver);
      ++scans_;
    };
    o.bodies.hotplug_loop = [](const serial_core::LoopContext& c) {
      while (c.running->load()) {
        c.beat();
        std::this_thread::sleep_for(5ms);
      }
    };
    serial_core::ReadLoopOptions read_options;
    read_options.clock = clock_.clock();
    read_options.idle_wait = read_idle_wait_;
    o.bodies.read_loop = [read_options](const serial_core::LoopContext& c) {
      serial_core::read_loop_body(c, read_options);
    };
    manager_ = std::make_unique<ScaleManager>(config_, o);
    manager_->start();
    return *manager_;
  }

  ManagedScale scale(const std::string& port) const {
    auto s = manager_->get_scale(port);
    return s ? *s : ManagedScale{};
  }
  bool wait_for(const std::string& port, const std::function<bool(const ManagedScale&)>& done) const {
    return eventually([&] {
      const auto s = manager_->get_scale(port);
      return s && done(*s);
    });
  }

  TempDir dir_;
  TempDir com_dir_;
  ScopedEnv com_env_{"ZELTO_COM_DIR", platform::path_utf8(com_dir_.path())};
  Config config_;
  TestClock clock_;
  std::chrono::milliseconds read_idle_wait_{1000};
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> attach_on_scan_;
  std::atomic<int> scans_{0};
  std::vector<std::unique_ptr<ScaleSimulator>> sims_;
  std::unique_ptr<ScaleManager> manager_;
};

// --- readings ---------------------------------------------------------------------

TEST_F(ReadLoopTest, StreamingScalesAreReadWithTheirReadingRawLineAndCounters) {
  const std::string kUnparsable40(40, 'x');
  const struct Row {
    const char* name;
    std::string frame;  // sent as it is, CR LF included
    std::string driver;
    std::optional<double> weight;  // none: the line does not parse
    std::string unit;
    ScaleFormat format;
    std::string parse_failure;  // the Warn line of an unparsable line
  } rows[] = {
      {"CAS text line", "ST,GS,+  12.34kg\r\n", "cas.legacy", 12.34, "kg", ScaleFormat::ContinuousStandard,
       ""},
      {"CAS 22-byte frame", "ST,GS,1\xC4,000013.5 kg\r\n", "cas.legacy", 13.5, "kg", ScaleFormat::CI2001A,
       ""},
      {"unknown driver falls back to cas.legacy", "US,NT,-1.5lb\r\n", "no.such.driver", -1.5, "lb",
       ScaleFormat::ContinuousStandard, ""},
      {"unparsable line", kUnparsable40 + "\r\n", "no.such.driver", std::nullopt, "", ScaleFormat::Unknown,
       "Parse failed on COM3 driver=no.such.driver (40B): [78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 "
       "78 78 "
       "78 78 78 78 78 78 78 78 78 78 78 78 78 78 ]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sims_.clear();
    attach_on_scan_.clear();
    std::filesystem::remove(dir_.file("scale_metrics.json"));  // no counters carried over
    auto& sim = add_scale("COM3", 20, FrameFormat::Raw);
    sim.set_raw_frame(row.frame);
    set_driver("COM3", row.driver);
    AllThreadsLog log;
    start();
    const std::string line = row.frame.substr(0, row.frame.size() - 2);
    if (row.weight) {
      ASSERT_TRUE(wait_for("COM3", [](const ManagedScale& s) { return s.read_ok_count >= 3; }));
    } else {
      ASSERT_TRUE(wait_for("COM3", [](const ManagedScale& s) { return s.read_parse_fail_count >= 3; }));
    }
    const auto s = scale("COM3");
    manager_->stop();
    EXPECT_EQ(s.last_raw, line);
    EXPECT_EQ(s.status, "connected");
    // The port may open in the middle of a frame: the first line can be a
    // fragment, which counts as a parse failure like any other.
    EXPECT_EQ(s.samples.size(), static_cast<std::size_t>(s.read_ok_count + s.read_parse_fail_count));
    if (row.weight) {
      EXPECT_DOUBLE_EQ(s.last_reading.weight, *row.weight);
      EXPECT_EQ(s.last_reading.unit, row.unit);
      EXPECT_EQ(s.last_reading.format, row.format);
      EXPECT_LE(s.read_parse_fail_count, 1);
      EXPECT_TRUE(s.samples.back().ok);
    } else {
      EXPECT_EQ(s.read_ok_count, 0);
      EXPECT_EQ(s.last_reading.format, ScaleFormat::Unknown);  // still the empty reading
      EXPECT_TRUE(log->has(Level::Warn, row.parse_failure));
    }
    EXPECT_EQ(log->count_prefix(Level::Info,
                                "read_loop: reading COM3 (baud=9600, parity=None, data_bits=8, "
                                "stop_bits=1)"),
              1u);
    EXPECT_TRUE(log->has(Level::Info, "read_loop: thread started"));
    EXPECT_TRUE(log->has(Level::Info, "read_loop: thread exiting"));
  }
}

// Two streaming scales next to a silent port: every port is read, and the
// silent port's half-second read time-outs hold up neither of the others.
TEST_F(ReadLoopTest, ASilentPortDelaysNoOtherPort) {
  add_scale("COM3", 50);
  add_scale("COM4", 50).set_weight(-3.5);
  add_scale("COM5", 0);  // silent
  start();
  // Each empty read of COM5 waits out its 500 ms time-out. A loop that waited
  // for every port before the next round would book at most one line of
  // COM3 per empty read of COM5; lines that arrive 50 times a second while
  // COM5 has four empty reads are far more.
  ASSERT_TRUE(wait_for("COM5", [](const ManagedScale& s) { return s.read_empty_count >= 4; }));
  const auto scales = manager_->get_scales();
  ASSERT_EQ(scales.size(), 3u);
  std::int32_t com5_empty = 0;
  for (const auto& s : scales) {
    if (s.port == "COM5") com5_empty = s.read_empty_count;
  }
  for (const auto& s : scales) {
    SCOPED_TRACE(s.port);
    if (s.port == "COM5") {
      EXPECT_EQ(s.read_ok_count, 0);
      EXPECT_TRUE(s.last_raw.empty());
      EXPECT_EQ(s.consecutive_empty_count, s.read_empty_count);
      continue;
    }
    EXPECT_GT(s.read_ok_count, 3 * (com5_empty + 1));
    EXPECT_DOUBLE_EQ(s.last_reading.weight, s.port == "COM3" ? 12.34 : -3.5);
  }
}

// An idle read loop does not look for new scales on a timer: the attach of a
// scale wakes it. With an hour-long idle wait, only that wake-up gets the new
// scale read within the test's patience.
TEST_F(ReadLoopTest, AnAttachWakesTheIdleReadLoop) {
  read_idle_wait_ = std::chrono::hours(1);
  start();
  ASSERT_TRUE(eventually([&] { return manager_->heartbeats().read_loop != 0; }));
  add_scale("COM3", 20);
  manager_->request_full_scan();
  ASSERT_TRUE(wait_for("COM3", [](const ManagedScale& s) { return s.read_ok_count >= 1; }));
  EXPECT_DOUBLE_EQ(scale("COM3").last_reading.weight, 12.34);
}

// --- the silence watchdog ------------------------------------------------------------

TEST_F(ReadLoopTest, ASilentPortIsNudgedThenReopenedAndAPinnedOneOnlyPurgedAndReported) {
  const struct Row {
    const char* name;
    bool pinned;
    bool nudge;
  } rows[] = {{"unpinned", false, true}, {"pinned", true, true}, {"unpinned without nudges", false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sims_.clear();
    attach_on_scan_.clear();
    std::filesystem::remove(dir_.file("scale_metrics.json"));
    config_ = Config{};
    if (row.pinned) config_.fixed_scales.push_back({.port = "COM3"});
    config_.watchdog_nudge = row.nudge;
    add_scale("COM3", 0);
    AllThreadsLog log;
    start();
    ASSERT_TRUE(wait_for("COM3", [](const ManagedScale& s) { return s.read_empty_count >= 1; }));
    clock_.advance(11s);
    if (row.nudge) {
      ASSERT_TRUE(eventually([&] {
        return log->count_prefix(Level::Warn, "Silence watchdog: nudging COM3 (no data for 1") == 1;
      }));
    }
    clock_.advance(20s);
    if (row.pinned) {
      ASSERT_TRUE(eventually([&] {
        return log->count_prefix(Level::Warn, "Silence watchdog: purging fixed port COM3 (no data for 3") ==
               1;
      }));
      const auto empty = scale("COM3").read_empty_count;
      ASSERT_TRUE(wait_for("COM3", [&](const ManagedScale& s) { return s.read_empty_count >= empty + 2; }));
      EXPECT_EQ(log->count_prefix(Level::Warn, "Fixed scale COM3: still silent"), 0u);  // not at the purge
      clock_.advance(300s);
      ASSERT_TRUE(eventually(
          [&] { return log->count_prefix(Level::Warn, "Fixed scale COM3: still silent (3") == 1; }));
      EXPECT_EQ(log->count_prefix(Level::Warn, "Silence watchdog: reopening"), 0u);
    } else {
      ASSERT_TRUE(
          eventually([&] { return log->has(Level::Info, "Watchdog reopen #1 this session on COM3"); }));
      EXPECT_EQ(log->count_prefix(Level::Warn, "Silence watchdog: reopening COM3 (no data for 3"), 1u);
      EXPECT_TRUE(log->has(Level::Info, "Silence watchdog: reopen COM3 result=OK"));
      // A new silence starts at the reopen: the port is read again, still attached.
      const auto empty = scale("COM3").read_empty_count;
      ASSERT_TRUE(wait_for("COM3", [&](const ManagedScale& s) { return s.read_empty_count >= empty + 2; }));
      EXPECT_EQ(scale("COM3").status, "connected");
      EXPECT_EQ(scale("COM3").reopen_fail_count, 0);
      EXPECT_EQ(log->count_prefix(Level::Warn, "Silence watchdog: reopening"), 1u);
    }
    EXPECT_EQ(log->count_prefix(Level::Warn, "Silence watchdog: nudging"), row.nudge ? 1u : 0u);
    manager_.reset();
  }
}

// --- dead and re-attached ports ----------------------------------------------------

TEST_F(ReadLoopTest, APortWithTooManyHardErrorsIsRetiredAndAScanRequested) {
  auto& sim = add_scale("COM3", 20);
  AllThreadsLog log;
  start();
  ASSERT_TRUE(wait_for("COM3", [](const ManagedScale& s) { return s.read_ok_count >= 1; }));
  {
    std::lock_guard lock(mutex_);
    attach_on_scan_.clear();  // the scan finds nothing to attach
  }
  const int scans = scans_.load();
  sim.unplug(false);  // reads now fail
  ASSERT_TRUE(wait_for("COM3", [](const ManagedScale& s) { return s.status == "disconnected"; }));
  ASSERT_TRUE(eventually([&] { return scans_.load() > scans; }));
  EXPECT_EQ(log->count_prefix(Level::Warn,
                              "COM3: 10 consecutive hard read errors \xE2\x80\x94 treating port as dead, "
                              "marking disconnected for rescan"),
            1u);
  const auto s = scale("COM3");
  EXPECT_EQ(s.consecutive_hard_errors, 10u);
  auto state = manager_->lock_state_for_api("unused");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)->ports.count("COM3"), 0u);
  EXPECT_EQ((*state)->known_ports.count("COM3"), 0u);
  ASSERT_EQ((*state)->last_known.count("COM3"), 1u);
  EXPECT_EQ((*state)->last_known.at("COM3").driver_id, "cas.legacy");
}

// A port lost and attached again with a new handle starts a new silence: its
// first rounds are not taken for half a minute of silence, so it is neither
// reopened at once nor counted towards the driver-instability warning.
TEST_F(ReadLoopTest, AReattachedPortStartsANewSilence) {
  add_scale("COM3", 0);
  AllThreadsLog log;
  start();
  ASSERT_TRUE(wait_for("COM3", [](const ManagedScale& s) { return s.read_empty_count >= 1; }));
  {
    std::lock_guard lock(mutex_);
    attach_on_scan_.clear();  // held back until the silence is long
  }
  const int scans = scans_.load();
  // The port closes under the scale; the sweep retires it and asks for a scan.
  {
    auto state = manager_->lock_state_for_api("unused");
    ASSERT_TRUE(state.has_value());
    auto handle = (*state)->ports.at("COM3");
    state.reset();
    support::lock_or_recover(*handle)->close();
  }
  ASSERT_TRUE(eventually(
      [&] { return log->count_prefix(Level::Warn, "read_loop: COM3 port closed unexpectedly") == 1; }));
  ASSERT_TRUE(wait_for("COM3", [](const ManagedScale& s) { return s.status == "disconnected"; }));
  ASSERT_TRUE(eventually([&] { return scans_.load() > scans; }));  // that scan found nothing
  // Long after the port's last read, a scan attaches it again.
  clock_.advance(40s);
  {
    std::lock_guard lock(mutex_);
    attach_on_scan_.emplace_back("COM3", "cas.legacy");
  }
  manager_->request_full_scan();
  ASSERT_TRUE(wait_for(
      "COM3", [](const ManagedScale& s) { return s.status == "connected" && s.read_empty_count >= 3; }));
  EXPECT_EQ(log->count_prefix(Level::Warn, "Silence watchdog:"), 0u);
}

// --- failures of the loop ---------------------------------------------------------

// The CAS parser, failing on the first line it is given, as a programming error would.
std::atomic<bool> cas_failed_once{false};
std::optional<serial_core::ScaleReading> parse_cas_failing_once(std::string_view bytes) {
  if (!cas_failed_once.exchange(true)) throw std::runtime_error("driver bug");
  return serial_core::CasProtocol::parse_bytes(bytes);
}

serial_core::ScaleDriverPtr failing_once_driver() {
  const auto cas = serial_core::DriverRegistry::global().get("cas.legacy");
  serial_core::DriverInfo info = cas->info();
  info.id = "test.fails_once";
  return std::make_shared<const serial_core::ScaleDriver>(info, &parse_cas_failing_once,
                                                          &serial_core::CasLegacyDriver::sniff);
}

TEST_F(ReadLoopTest, AFailingReadLoopIsRestartedWhileItsReadersAreWaitedFor) {
  serial_core::DriverRegistry::global().register_driver(failing_once_driver());
  add_scale("COM3", 20);
  set_driver("COM3", "test.fails_once");
  add_scale("COM4", 0);  // silent: its reader is nearly always under way
  AllThreadsLog log;
  start();
  ASSERT_TRUE(eventually([&] { return log->has(Level::Warn, "supervisor: restarting read_loop"); }));
  EXPECT_TRUE(log->has(Level::Error, "read_loop: failed: driver bug"));
  EXPECT_TRUE(log->has(Level::Error, "supervisor: read_loop thread died: <failure>"));
  // The new loop reads on.
  ASSERT_TRUE(wait_for("COM3", [](const ManagedScale& s) { return s.read_ok_count >= 2; }));
  EXPECT_DOUBLE_EQ(scale("COM3").last_reading.weight, 12.34);
}

// --- the metrics save ---------------------------------------------------------------

TEST_F(ReadLoopTest, MetricsAreSavedEveryThirtySecondsKeepingPortsNotAttachedYet) {
  test_support::write_file(dir_.file("scale_metrics.json"),
                           R"({"scales": {"COM9": {"read_ok_count": 77, "read_empty_count": 1,
                               "read_parse_fail_count": 2, "reopen_fail_count": 0, "samples": [[5, true]]}}})");
  add_scale("COM3", 20);
  start();
  ASSERT_TRUE(wait_for("COM3", [](const ManagedScale& s) { return s.read_ok_count >= 2; }));
  const auto first = test_support::read_file(dir_.file("scale_metrics.json"));
  clock_.advance(30s);
  ASSERT_TRUE(eventually([&] { return test_support::read_file(dir_.file("scale_metrics.json")) != first; }));
  const auto saved = nlohmann::json::parse(test_support::read_file(dir_.file("scale_metrics.json")));
  ASSERT_TRUE(saved["scales"].contains("COM3"));
  EXPECT_GE(saved["scales"]["COM3"]["read_ok_count"].get<int>(), 2);
  ASSERT_TRUE(saved["scales"].contains("COM9"));
  EXPECT_EQ(saved["scales"]["COM9"]["read_ok_count"].get<int>(), 77);
  EXPECT_EQ(saved["scales"]["COM9"]["samples"], nlohmann::json::parse("[[5, true]]"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("scale_metrics.json.tmp")));
}

// --- one worker --------------------------------------------------------------------

class ReadTaskTest : public ::testing::Test {
 protected:
  ReadTaskTest() {
    ScaleSimulator::Options o;
    o.port_name = "COM3";
    o.rate_hz = 0;
    sim_ = std::make_unique<ScaleSimulator>(o);
    sim_->export_com_dir();
    task_.port = "COM3";
    task_.config = k9600;
    task_.handle = std::make_shared<support::PoisonMutex<SerialPort>>();
    EXPECT_TRUE(task_.handle->lock()->open("COM3", k9600));
  }
  serial_core::ReadWorkerEnv env(bool stopped = false) const {
    return {[] { return std::chrono::steady_clock::now(); },
            [stopped](std::chrono::milliseconds d) {
              if (stopped) return false;
              std::this_thread::sleep_for(d);
              return true;
            }};
  }

  std::unique_ptr<ScaleSimulator> sim_;
  serial_core::ReadTask task_;
};

TEST_F(ReadTaskTest, EachActionComesBeforeTheReadAndAReopenReadsNothing) {
  using serial_core::WatchdogAction;
  const struct Row {
    WatchdogAction action;
    bool stopped;  // the loop stops during the reopen's pause
    std::vector<std::pair<Level, std::string>> lines;
    bool reopened;
    bool reopen_ok;
    bool open_after;
  } rows[] = {
      {WatchdogAction::NoAction, false, {}, false, false, true},
      {WatchdogAction::Nudge,
       false,
       {{Level::Warn,
         "Silence watchdog: nudging COM3 (no data for 12s) \xE2\x80\x94 purge + DTR pulse, port stays open"}},
       false,
       false,
       true},
      {WatchdogAction::PurgeFixed,
       false,
       {{Level::Warn,
         "Silence watchdog: purging fixed port COM3 (no data for 12s) \xE2\x80\x94 reopen suppressed"}},
       false,
       false,
       true},
      {WatchdogAction::Reopen,
       false,
       {{Level::Warn, "Silence watchdog: reopening COM3 (no data for 12s)"},
        {Level::Info, "Silence watchdog: reopen COM3 result=OK"}},
       true,
       true,
       true},
      // A stop cuts the pause short and leaves the port closed for the manager to release.
      {WatchdogAction::Reopen,
       true,
       {{Level::Warn, "Silence watchdog: reopening COM3 (no data for 12s)"}},
       true,
       false,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.action));
    if (!task_.handle->lock()->open_flag()) {
      ASSERT_TRUE(task_.handle->lock()->open("COM3", k9600));
    }
    // A line waits in the port before the action: a nudge or purge throws it away.
    sim_->write_raw("ST,GS,+  12.34kg\r\n");
    ASSERT_TRUE(sim_->wait_until_queued(18, 5s));
    LogCapture log;
    const auto result = serial_core::run_read_task(task_, std::chrono::steady_clock::now() - 12500ms,
                                                   row.action, env(row.stopped));
    EXPECT_EQ(result.port, "COM3");
    EXPECT_EQ(result.reopened, row.reopened);
    EXPECT_EQ(result.reopen_ok, row.reopen_ok);
    EXPECT_EQ(result.hard_errors, 0u);
    const bool reads_line = row.action == WatchdogAction::NoAction;
    EXPECT_EQ(result.line, reads_line ? "ST,GS,+  12.34kg" : "");
    std::vector<std::pair<Level, std::string>> lines;
    for (const auto& r : log.records()) {
      if (r.message.rfind("Silence watchdog", 0) == 0) {
        lines.emplace_back(r.level == "WARN" ? Level::Warn : Level::Info, r.message);
      }
    }
    EXPECT_EQ(lines, row.lines);
    EXPECT_EQ(task_.handle->lock()->is_open(), row.open_after);
  }
}

// Whether a port is open is seen without its lock, so the sweep (under the
// state lock) never waits behind a reader holding the port for half a second.
TEST_F(ReadTaskTest, TheSweepSeesAnOpenPortWhileItsLockIsHeld) {
  serial_core::ScaleManagerState state;
  ManagedScale scale;
  scale.port = "COM3";
  scale.status = "connected";
  state.ports["COM3"] = task_.handle;
  std::optional<support::PoisonGuard<SerialPort>> held;
  held.emplace(task_.handle->lock());  // a reader at work
  auto look = std::async(std::launch::async,
                         [&] { return serial_core::is_connected_but_closed(state, "COM3", scale); });
  const bool answered = look.wait_for(kPatience) == std::future_status::ready;
  held.reset();
  ASSERT_TRUE(answered);
  EXPECT_FALSE(look.get());
  const auto task = serial_core::build_read_task(state, "COM3", scale);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->handle, task_.handle);
  EXPECT_EQ(task->delimiter, std::nullopt);  // no driver of that id
  EXPECT_FALSE(task->is_fixed);

  const struct Row {
    const char* name;
    std::string status;
    bool has_handle;
    bool open;
    bool swept;
  } rows[] = {{"connected and open", "connected", true, true, false},
              {"connected, closed", "connected", true, false, true},
              {"connected, no handle", "connected", false, false, true},
              {"disconnected", "disconnected", false, false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    serial_core::ScaleManagerState other;
    ManagedScale entry;
    entry.status = row.status;
    // The open handle is the fixture's: a port opens only once at a time.
    if (row.has_handle)
      other.ports["COM3"] = row.open ? task_.handle : std::make_shared<support::PoisonMutex<SerialPort>>();
    EXPECT_EQ(serial_core::is_connected_but_closed(other, "COM3", entry), row.swept);
    EXPECT_EQ(serial_core::build_read_task(other, "COM3", entry).has_value(), row.has_handle);
  }
}

}  // namespace
