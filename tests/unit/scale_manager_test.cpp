// The scale manager core: poisoning locks, the bounded access operations and
// their fallbacks, the life cycle, the supervisor's restarts and the scan loop.
#include "serial_core/scale_manager/scale_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/all_threads_log.hpp"
#include "common/eventually.hpp"
#include "common/log_capture.hpp"
#include "common/manager_options.hpp"
#include "common/temp_dir.hpp"
#include "platform/environment.hpp"
#include "platform/text.hpp"
#include "serial_core/detection/scale_cache.hpp"
#include "support/lock_or_recover.hpp"
#include "support/logger.hpp"

namespace {

using serial_core::Config;
using serial_core::LoopContext;
using serial_core::ManagedScale;
using serial_core::ReadSample;
using serial_core::ScaleCache;
using serial_core::ScaleManager;
using serial_core::ScaleManagerOptions;
using support::PoisonMutex;
using test_support::AllThreadsLog;
using test_support::eventually;
using test_support::LogCapture;
using test_support::TempDir;
using Level = LogCapture::Level;
using namespace std::chrono_literals;

// Bodies that count their runs and keep to the running flag; a loop can be
// told to fail on its first run.
struct CountingBodies {
  // Each counter is atomic because the loop bodies run on the manager's threads while the test
  // reads the counts.
  std::atomic<int> scans{0};
  std::atomic<int> hotplug_runs{0};
  std::atomic<int> read_runs{0};
  // The number of hot-plug and read bodies currently running. The scan pass is not counted, so a
  // running manager holds it at 2.
  std::atomic<int> active{0};
  int fail_scan_call = 0;  // 1-based call of the scan pass that throws; 0 = none
  bool fail_first_hotplug = false;
  bool read_returns_at_once = false;

  // The lambdas capture this, so the CountingBodies must outlive any manager that runs them; every
  // test declares it before the manager.
  serial_core::ScaleManagerBodies make() {
    serial_core::ScaleManagerBodies b;
    b.scan_pass = [this](const Config&, const std::shared_ptr<serial_core::StateMutex>&,
                         const serial_core::SharedFlag&, const serial_core::SharedFlag&) {
      // The count is incremented before the comparison, so fail_scan_call = 2 makes the second
      // pass throw. With 0 no call ever matches, because the first call already counts 1.
      if (++scans == fail_scan_call) throw std::runtime_error("scan pass failed");
    };
    b.hotplug_loop = [this](const LoopContext& c) {
      const int run = ++hotplug_runs;
      ++active;
      // A scope guard, so active drops whether the body returns, ends on the running flag or
      // throws.
      struct Leave {
        std::atomic<int>& a;
        ~Leave() { --a; }
      } leave{active};
      if (fail_first_hotplug && run == 1) throw std::runtime_error("hot-plug failed");
      // The body keeps beating until the running flag clears; these beats are what make
      // heartbeats() non-zero for the tests.
      while (c.running->load()) {
        c.beat();
        std::this_thread::sleep_for(1ms);
      }
    };
    b.read_loop = [this](const LoopContext& c) {
      ++read_runs;
      ++active;
      struct Leave {
        std::atomic<int>& a;
        ~Leave() { --a; }
      } leave{active};
      // Returning at once without a beat simulates a loop that ended on its own, which the
      // supervisor reports as a death with no failure.
      if (read_returns_at_once) return;
      while (c.running->load()) {
        c.beat();
        std::this_thread::sleep_for(1ms);
      }
    };
    return b;
  }
};

class ScaleManagerTest : public ::testing::Test {
 protected:
  // The short periods let restarts and scan polls happen well within eventually's wait, and the 50
  // ms limit keeps the fallback tests fast.
  ScaleManagerOptions options() {
    auto o = test_support::manager_options_in(dir);
    o.bodies = bodies.make();
    o.supervisor_period = 10ms;
    o.scan_poll = 1ms;
    o.api_lock_limit = 50ms;
    return o;
  }

  TempDir dir;
  CountingBodies bodies;
  Config config;
};

// --- support::lock_or_recover ---------------------------------------------------------

// Releases a guard while an exception is already unwinding, from a destructor.
struct LocksDuringUnwind {
  support::PoisonMutex<int>& m;
  // Both the lock and its release happen while the exception thrown in the "during another
  // failure's unwinding" case is in flight, and that case expects no poison.
  ~LocksDuringUnwind() {
    auto g = m.lock();
    *g = 5;
  }
};

TEST(LockOrRecover, PoisonsOnlyWhenTheHolderFails) {
  const struct {
    const char* name;
    std::function<void(support::PoisonMutex<int>&)> use;
    bool poisoned;
    int value_after;
  } cases[] = {
      {"returns normally",
       [](support::PoisonMutex<int>& m) {
         auto g = support::lock_or_recover(m);
         *g = 1;
       },
       false, 1},
      {"throws while holding",
       [](support::PoisonMutex<int>& m) {
         auto g = support::lock_or_recover(m);
         *g = 2;  // half done
         // The guard is still held when this throw leaves the scope, which is the only case
         // expected to poison.
         throw std::runtime_error("fail");
       },
       true, 2},
      {"throws after releasing",
       [](support::PoisonMutex<int>& m) {
         { *support::lock_or_recover(m) = 3; }
         throw std::runtime_error("fail");
       },
       false, 3},
      {"takes and releases the lock cleanly during another failure's unwinding",
       [](support::PoisonMutex<int>& m) {
         LocksDuringUnwind l{m};
         throw std::runtime_error("fail");
       },
       false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::PoisonMutex<int> m(0);
    // On a thread of its own, as a manager thread would fail.
    std::thread([&] {
      try {
        c.use(m);
      } catch (const std::runtime_error&) {
      }
    }).join();
    // Poisoning is visible on the mutex itself, before anyone locks it again.
    EXPECT_EQ(m.poisoned(), c.poisoned);
    LogCapture log;
    {
      auto g = support::lock_or_recover(m);
      // Recovery hands back the data as the failed holder left them, so the half-done value 2
      // survives.
      EXPECT_EQ(*g, c.value_after);  // the data as they were left
    }
    const std::vector<std::string> warning = {"Recovered from poisoned mutex"};
    // Only the poisoned case logs the recovery warning, and only once.
    EXPECT_EQ(log.messages(Level::Warn), c.poisoned ? warning : std::vector<std::string>{});
    // The bounded wait takes a poisoned lock too, and says nothing.
    LogCapture quiet;
    // The bounded wait returns a held guard even on a poisoned mutex.
    EXPECT_TRUE(support::lock_within(m, 50ms).has_value());
    EXPECT_EQ(quiet.size(), 0u);
  }
}

TEST(LockOrRecover, BoundedWaitGivesUpWhileAnotherThreadHoldsTheLock) {
  support::PoisonMutex<int> m(7);
  auto held = m.lock();
  // The attempt runs on another thread so it truly competes with this thread's guard, and its 30
  // ms bound must expire.
  auto attempt = std::async(std::launch::async, [&] { return support::lock_within(m, 30ms).has_value(); });
  EXPECT_FALSE(attempt.get());
  // Released: the next attempt gets it.
  { auto gone = std::move(held); }
  EXPECT_TRUE(
      std::async(std::launch::async, [&] { return support::lock_within(m, 30ms).has_value(); }).get());
}

// --- the sample ring -----------------------------------------------------------

TEST(ManagedScaleRing, KeepsTheLast120OutcomesWithTheOldestAtTheIndex) {
  const struct {
    std::uint64_t pushes;
    std::size_t size;
    std::size_t index;
    std::uint64_t at_index;  // timestamp of the entry at sample_index (full ring only)
  } cases[] = {{1, 1, 1, 0}, {119, 119, 119, 0}, {120, 120, 0, 1}, {121, 120, 1, 2}, {250, 120, 10, 131}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pushes);
    ManagedScale s;
    for (std::uint64_t t = 1; t <= c.pushes; ++t) s.push_sample({t, t % 2 == 0});
    EXPECT_EQ(s.samples.size(), c.size);
    EXPECT_EQ(s.sample_index, c.index);
    // Only a full ring guarantees that the slot at sample_index holds the oldest entry.
    if (c.size == ManagedScale::kSampleRing) {
      EXPECT_EQ(s.samples[s.sample_index].timestamp, c.at_index);
      EXPECT_EQ(
          std::min_element(s.samples.begin(), s.samples.end(),
                           [](const ReadSample& a, const ReadSample& b) { return a.timestamp < b.timestamp; })
              ->timestamp,
          c.at_index);
    }
  }
}

// --- construction --------------------------------------------------------------

TEST_F(ScaleManagerTest, ConstructionDropsFailureRecordsAndRewritesTheCache) {
  {
    // The inner scope ends this cache object's life before the manager opens the same file.
    ScaleCache cache(dir.file("scale_cache.json"));
    cache.remember("COM3", {}, serial_core::ScaleFormat::ContinuousStandard, "cas.legacy", 1000);
    // Three recorded failures are enough to blacklist the port, as the assert confirms.
    for (int i = 0; i < 3; ++i) cache.record_failure("COM5");
    ASSERT_TRUE(cache.is_blacklisted("COM5"));
  }
  LogCapture log;
  // Construction alone clears the failure records and writes the file back while keeping
  // remembered scales; it does not start scanning.
  ScaleManager manager(config, options());
  EXPECT_TRUE(log.has(Level::Info, "Cache: blacklist cleared"));
  ScaleCache reread(dir.file("scale_cache.json"));
  reread.load();
  EXPECT_TRUE(reread.failures.empty());
  EXPECT_EQ(reread.scales.count("COM3"), 1u);
  EXPECT_FALSE(manager.is_scanning());
}

TEST_F(ScaleManagerTest, StartSaysOnceWhenNoScaleIsPinnedOrCached) {
  const std::string kLine =
      "No fixed_scales configured and no cached scales. CH34x devices will be auto-pinned on first "
      "detection.";
  const struct {
    const char* name;
    bool pinned;
    bool cached;
    bool says;
  } cases[] = {{"nothing", false, false, true},
               {"one pinned port", true, false, false},
               {"one cached scale", false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    auto o = options();
    o.cache_path = folder.file("scale_cache.json");
    o.metrics_path = folder.file("scale_metrics.json");
    if (c.cached) {
      ScaleCache cache(*o.cache_path);
      cache.remember("COM4", {}, serial_core::ScaleFormat::Generic, "cas.legacy", 1000);
    }
    Config cfg;
    // A pinned port suppresses the notice just as a cached scale does.
    if (c.pinned) cfg.fixed_scales.push_back({.port = "COM7"});
    ScaleManager manager(cfg, o);
    LogCapture log;
    manager.start();
    // Even a repeated start must not log again or run a second first pass.
    manager.start();  // a second start while running does nothing
    manager.stop();
    // The notice is the one Info line that varies between cases; the second start adds none.
    EXPECT_EQ(log.messages(Level::Info).size(), c.says ? 5u : 4u);
    EXPECT_EQ(log.has(Level::Info, kLine), c.says);
    EXPECT_EQ(log.count_prefix(Level::Info, "ScaleManager started"), 1u);
  }
  // One first scan pass per start, none for the repeated start.
  EXPECT_EQ(bodies.scans.load(), 3);
}

// --- life cycle ------------------------------------------------------------------

TEST_F(ScaleManagerTest, StopJoinsEveryThreadAndEmptiesTheState) {
  ScaleManager manager(config, options());
  {
    LogCapture log;
    // Stopping a manager that never started must be silent.
    manager.stop();  // never started
    EXPECT_EQ(log.size(), 0u);
  }
  manager.start();
  // Wait until all four threads have beaten, so the stop below really has threads to join.
  ASSERT_TRUE(eventually([&] {
    const auto h = manager.heartbeats();
    return h.scan_loop != 0 && h.hotplug_loop != 0 && h.read_loop != 0 && h.supervisor != 0;
  }));
  {
    // State is seeded with a scale and a port so the clearing done by stop can be observed.
    auto state = manager.lock_state_for_api("unused");
    ASSERT_TRUE(state.has_value());
    (*state)->scales["COM3"].port = "COM3";
    (*state)->ports["COM3"] = std::make_shared<support::PoisonMutex<serial_core::SerialPort>>();
  }
  EXPECT_EQ(manager.get_scales().size(), 1u);
  LogCapture log;
  manager.stop();
  // Stop returns only after every loop body has left, as the scope guards show.
  EXPECT_EQ(bodies.active.load(), 0);  // every loop body has returned
  EXPECT_TRUE(manager.get_scales().empty());
  EXPECT_EQ(log.messages(Level::Info),
            (std::vector<std::string>{"ScaleManager stopping...", "ScaleManager stopped"}));
  LogCapture again;
  // A second stop after a completed one must also be silent.
  manager.stop();
  EXPECT_EQ(again.size(), 0u);
}

// A service reports its stop step by step: the first report comes once every
// thread has ended, the second once the metrics are on disk.
TEST_F(ScaleManagerTest, StopReportsProgressAfterTheThreadsEndAndAfterTheMetricsAreSaved) {
  ScaleManager manager(config, options());
  int never_started_calls = 0;
  // The progress callback is not called when there is nothing to stop.
  manager.stop([&] { ++never_started_calls; });
  EXPECT_EQ(never_started_calls, 0);
  manager.start();
  ASSERT_TRUE(eventually([&] { return manager.heartbeats().read_loop != 0; }));
  struct Step {
    int active_loops;
    bool metrics_saved;
    bool operator==(const Step&) const = default;
  };
  std::vector<Step> steps;
  manager.stop([&] {
    // Each report records how many loop bodies are still running and whether the metrics file
    // exists yet.
    steps.push_back({bodies.active.load(), std::filesystem::exists(dir.file("scale_metrics.json"))});
  });
  // Exactly two reports: the first with the threads ended but metrics unsaved, the second after
  // the save.
  EXPECT_EQ(steps, (std::vector<Step>{{0, false}, {0, true}}));
}

TEST_F(ScaleManagerTest, ReleasingTheLastHandleStopsTheManager) {
  auto manager = std::make_shared<ScaleManager>(config, options());
  manager->start();
  // Both the hot-plug and read bodies are running.
  ASSERT_TRUE(eventually([&] { return bodies.active.load() == 2; }));
  auto other = manager;  // e.g. an event stream's handle
  LogCapture log;
  manager.reset();
  // Dropping one of two shared handles must not stop anything.
  EXPECT_EQ(bodies.active.load(), 2);  // still held
  EXPECT_FALSE(log.has(Level::Info, "ScaleManager stopped"));
  // Destroying the last handle runs the stop, which joins the threads before reset returns.
  other.reset();
  EXPECT_EQ(bodies.active.load(), 0);
  EXPECT_TRUE(log.has(Level::Info, "ScaleManager stopped"));
}

// --- supervisor --------------------------------------------------------------------

TEST_F(ScaleManagerTest, SupervisorRestartsALoopThatEnded) {
  const struct {
    const char* name;
    std::function<void(CountingBodies&)> arrange;
    std::function<int(const CountingBodies&)> runs;
    std::string error;
    std::string warning;
    // What a body failed with is logged before the thread ends.
    std::string failure;
  } cases[] = {
      {"scan_loop fails", [](CountingBodies& b) { b.fail_scan_call = 2; },
       [](const CountingBodies& b) { return b.scans.load(); }, "supervisor: scan_loop thread died: <failure>",
       "supervisor: restarting scan_loop", "supervisor: scan_loop failed: scan pass failed"},
      {"hotplug_loop fails", [](CountingBodies& b) { b.fail_first_hotplug = true; },
       [](const CountingBodies& b) { return b.hotplug_runs.load(); },
       "supervisor: hotplug_loop thread died: <failure>", "supervisor: restarting hotplug_loop",
       "supervisor: hotplug_loop failed: hot-plug failed"},
      {"read_loop returns", [](CountingBodies& b) { b.read_returns_at_once = true; },
       [](const CountingBodies& b) { return b.read_runs.load(); }, "supervisor: read_loop thread died: None",
       "supervisor: restarting read_loop", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets fresh counters instead of the fixture's, so restart counts do not leak
    // between cases.
    CountingBodies b;
    c.arrange(b);
    auto o = options();
    o.bodies = b.make();
    // The supervisor and the loops log on their own threads, so capture must cover every thread.
    AllThreadsLog log;
    ScaleManager manager(config, o);
    manager.start();
    // The scan loop only runs its pass on request.
    if (b.fail_scan_call != 0) manager.request_full_scan();
    // Failed (or ended) once, then started anew and running.
    ASSERT_TRUE(eventually([&] { return log->has(Level::Warn, c.warning); }));
    // A second request is needed so a pass runs on the restarted scan thread.
    if (b.fail_scan_call != 0) manager.request_full_scan();
    // The scan case needs the start pass, the failing pass and one after the restart, which makes
    // 3; the other cases need a first run and a restarted run, which makes 2.
    ASSERT_TRUE(eventually([&] { return c.runs(b) >= (b.fail_scan_call != 0 ? 3 : 2); }));
    manager.stop();
    EXPECT_EQ(b.active.load(), 0);
    const auto records = log->records();
    // The death report must be an ERROR followed immediately by the restart WARN.
    const auto error = std::find_if(records.begin(), records.end(),
                                    [&](const LogCapture::Record& r) { return r.message == c.error; });
    ASSERT_NE(error, records.end());
    EXPECT_EQ(error->level, "ERROR");
    ASSERT_NE(error + 1, records.end());
    EXPECT_EQ((error + 1)->level, "WARN");
    EXPECT_EQ((error + 1)->message, c.warning);
    if (!c.failure.empty()) {
      // The search runs only over records before the death report, so the failure must be logged
      // before the supervisor notices.
      const auto failure = std::find_if(records.begin(), error,
                                        [&](const LogCapture::Record& r) { return r.message == c.failure; });
      ASSERT_NE(failure, error);
      EXPECT_EQ(failure->level, "ERROR");
    }
  }
}

// The first scan pass runs inside `start`; a pass that throws is logged there
// and the manager starts all the same.
TEST_F(ScaleManagerTest, AFirstPassThatThrowsDoesNotFailTheStart) {
  CountingBodies b;
  // The very first pass, which runs inside start, throws.
  b.fail_scan_call = 1;
  auto o = options();
  o.bodies = b.make();
  LogCapture log;
  ScaleManager manager(config, o);
  EXPECT_NO_THROW(manager.start());
  EXPECT_TRUE(log.has(Level::Error, "Scan pass failed: scan pass failed"));
  EXPECT_TRUE(log.has(Level::Info, "ScaleManager started"));
  // The failed pass leaves the scanning flag cleared.
  EXPECT_FALSE(manager.is_scanning());
  manager.stop();
}

// --- scan requests -----------------------------------------------------------------

// The request returns at once even while a scan holds the state lock (the API
// thread calls it); the scan thread forgets the ignored ports and the failure
// records before its next pass.
TEST_F(ScaleManagerTest, FullScanRequestReturnsAtOnceAndTheScanThreadClears) {
  AllThreadsLog log;
  ScaleManager manager(config, options());
  {
    auto state = manager.lock_state_for_api("unused");
    ASSERT_TRUE(state.has_value());
    (*state)->ignored_ports = {"COM8", "COM9"};
    (*state)->known_ports = {"COM8"};
    (*state)->retry_ports = {"COM2"};
    // Three failures blacklist COM9, and the block below checks that the blacklist reached the
    // file.
    for (int i = 0; i < 3; ++i) (*state)->cache.record_failure("COM9");
  }
  {
    ScaleCache before(dir.file("scale_cache.json"));
    before.load();
    ASSERT_EQ(before.failures.count("COM9"), 1u);  // the file holds the failure
  }

  // Another thread holds the state lock, as a long scan does.
  std::atomic<bool> holding{false};
  std::atomic<bool> let_go{false};
  std::atomic<bool> released{false};
  std::thread holder([&] {
    auto state = manager.lock_state_for_api("unused");
    holding = true;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!let_go && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    released = true;
  });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  manager.request_full_scan();
  // The holder still has the lock, so the request returned without taking it.
  EXPECT_FALSE(released.load());  // it did not wait for the lock
  let_go = true;
  holder.join();
  // A request made before start runs no pass on its own.
  EXPECT_EQ(bodies.scans.load(), 0);  // no scan runs before start

  manager.start();
  ASSERT_TRUE(eventually(
      [&] { return log->has(Level::Info, "Full scan requested (ignored ports and blacklist cleared)"); }));
  // The first pass inside start, plus one more pass for the pending request.
  ASSERT_TRUE(eventually([&] { return bodies.scans.load() == 2; }));
  const auto infos = log->messages(Level::Info);
  const auto requested =
      std::find(infos.begin(), infos.end(), "Full scan requested (ignored ports and blacklist cleared)");
  ASSERT_NE(requested, infos.end());
  ASSERT_NE(requested, infos.begin());
  // The cache clearing is logged immediately before the request line.
  EXPECT_EQ(*(requested - 1), "Cache: blacklist cleared");
  ScaleCache reread(dir.file("scale_cache.json"));
  reread.load();
  EXPECT_TRUE(reread.failures.empty());
  {
    auto state = manager.lock_state_for_api("unused");
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE((*state)->ignored_ports.empty());
    // A full scan request empties only the ignored ports; known and retry ports are kept.
    EXPECT_EQ((*state)->known_ports.size(), 1u);  // left as they are
    EXPECT_EQ((*state)->retry_ports.size(), 1u);
  }
  manager.stop();
}

TEST_F(ScaleManagerTest, RequestsDuringAPassLeadToExactlyOneMorePass) {
  std::mutex m;
  std::condition_variable cv;
  bool gate_open = false;
  std::atomic<int> passes{0};
  std::atomic<bool> in_second{false};
  auto o = options();
  o.bodies.scan_pass = [&](const Config&, const std::shared_ptr<serial_core::StateMutex>&,
                           const serial_core::SharedFlag&, const serial_core::SharedFlag&) {
    // Only the second pass blocks on the gate; every other pass returns at once.
    if (++passes != 2) return;
    in_second = true;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return gate_open; });
  };
  ScaleManager manager(config, o);
  // Start runs the first pass itself.
  manager.start();  // pass 1
  manager.request_full_scan();
  ASSERT_TRUE(eventually([&] { return in_second.load(); }));
  // These three requests arrive while pass 2 is blocked and must merge into a single further pass.
  for (int i = 0; i < 3; ++i) manager.request_full_scan();
  {
    std::lock_guard lock(m);
    gate_open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return passes.load() == 3; }));
  // Two beats after the third pass was seen: the loop went idle in between,
  // so a fourth pass would already have begun.
  const auto first = manager.heartbeats().scan_loop;
  ASSERT_TRUE(eventually([&] { return manager.heartbeats().scan_loop != first; }));
  const auto second = manager.heartbeats().scan_loop;
  ASSERT_TRUE(eventually([&] { return manager.heartbeats().scan_loop != second; }));
  EXPECT_EQ(passes.load(), 3);
  manager.stop();
}

// --- bounded access operations --------------------------------------------------------

TEST_F(ScaleManagerTest, AccessOperationsAnswerTheirFallbacksWhileTheStateLockIsHeld) {
  using Clock = std::chrono::system_clock;
  // An instant that lies safely in the past. The manager reads the time through this injected
  // clock, so the scan time recorded at construction is kBuilt.
  const Clock::time_point kBuilt = Clock::time_point(std::chrono::seconds(1'700'000'000));
  const Clock::time_point kLater = kBuilt + 90s;
  auto now = std::make_shared<std::atomic<Clock::time_point>>(kBuilt);
  auto o = options();
  o.clock = [now] { return now->load(); };
  ScaleManager manager(config, o);
  // The clock is moved on after construction, so the fallback answer (the current time, kLater)
  // can be told apart from the recorded one.
  now->store(kLater);
  {
    auto state = manager.lock_state_for_api("unused");
    ASSERT_TRUE(state.has_value());
    (*state)->scales["COM3"].port = "COM3";
    (*state)->scales["COM3"].driver_id = "cas.legacy";
  }
  const struct {
    const char* name;
    std::function<bool()> free_answer;  // with the lock free
    std::function<bool()> fallback;     // with the lock held elsewhere
    std::string warning;
  } cases[] = {
      {"get_scales", [&] { return manager.get_scales().size() == 1; },
       [&] { return manager.get_scales().empty(); }, "ScaleManager::get_scales() lock timeout after 2s"},
      {"get_scale",
       [&] { return manager.get_scale("COM3")->driver_id == "cas.legacy" && !manager.get_scale("com3"); },
       [&] { return !manager.get_scale("COM3").has_value(); },
       "ScaleManager::get_scale(COM3) lock timeout after 2s"},
      {"last_scan_time", [&] { return manager.last_scan_time() == kBuilt; },
       [&] { return manager.last_scan_time() == kLater; },
       "ScaleManager::last_scan_time() lock timeout after 2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      LogCapture log;
      EXPECT_TRUE(c.free_answer());
      EXPECT_EQ(log.size(), 0u);
    }
    auto held = manager.lock_state_for_api("unused");
    ASSERT_TRUE(held.has_value());
    AllThreadsLog log;
    // The fallback runs on another thread, so it has to wait out the lock limit against this
    // thread's guard.
    EXPECT_TRUE(std::async(std::launch::async, c.fallback).get());
    // Each fallback logs exactly one warning.
    EXPECT_EQ(log->messages(Level::Warn), std::vector<std::string>{c.warning});
  }
}

TEST_F(ScaleManagerTest, AccessOperationsTakeAPoisonedStateLockSilently) {
  ScaleManager manager(config, options());
  std::thread([&] {
    try {
      auto state = manager.lock_state_for_api("unused");
      (*state)->scales["COM3"].port = "COM3";
      // The throw escapes while the state guard is held, which poisons the state lock.
      throw std::runtime_error("fail while holding the state lock");
    } catch (const std::runtime_error&) {
    }
  }).join();
  LogCapture quiet;
  // The bounded reads go through a poisoned lock and say nothing about it.
  EXPECT_EQ(manager.get_scales().size(), 1u);
  EXPECT_TRUE(manager.get_scale("COM3").has_value());
  EXPECT_EQ(quiet.size(), 0u);
  // A blocking use says so.
  LogCapture log;
  manager.start();
  // Start takes the state lock with a blocking call, and that call logs the recovery.
  EXPECT_TRUE(log.has(Level::Warn, "Recovered from poisoned mutex"));
  manager.stop();
}

}  // namespace

namespace {

// A stop does not wait for the long pauses of the real loops (the hot-plug
// interval, the supervisor's period) to run out: with an hour-long pause a
// stop that waited would hang this test.
TEST_F(ScaleManagerTest, StopCutsTheLongPausesOfTheRealLoopsShort) {
  // The real scan pass lists the ports of an empty COM map folder of its own.
  const auto previous = platform::get_env("ZELTO_COM_DIR");
  // The real scan pass is pointed at the empty temporary folder, so it finds no ports.
  platform::set_env("ZELTO_COM_DIR", platform::path_utf8(dir.path()));
  struct Restore {
    std::optional<std::string> value;
    // The destructor restores the previous value even if an assertion below returns early.
    ~Restore() { platform::set_env("ZELTO_COM_DIR", value); }
  } restore{previous};
  Config slow = config;
  slow.hotplug_interval_secs = 3600;
  ScaleManagerOptions o = options();
  // These are the real loop bodies rather than the counting ones, so their own pauses apply.
  o.bodies = serial_core::ScaleManagerBodies::standard();
  o.supervisor_period = std::chrono::hours(1);
  ScaleManager manager(slow, o);
  manager.start();
  ASSERT_TRUE(eventually([&] {
    const auto h = manager.heartbeats();
    return h.scan_loop != 0 && h.hotplug_loop != 0 && h.read_loop != 0 && h.supervisor != 0;
  }));
  // Stop must return promptly even though every pause is an hour long.
  manager.stop();
  EXPECT_TRUE(manager.get_scales().empty());
}

}  // namespace
