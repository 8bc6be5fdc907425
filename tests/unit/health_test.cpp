// The health report: thread silence, stale and failing scales, the scan age,
// the rising status, the lock-timeout report and the JSON shape.
#include "serial_core/scale_manager/health.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "common/manager_options.hpp"
#include "common/temp_dir.hpp"
#include "serial_core/scale_manager/read_metrics.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"
#include "support/logger.hpp"

namespace {

using serial_core::Config;
using serial_core::count_up;
using serial_core::HealthInputs;
using serial_core::judge_health;
using serial_core::ManagedScale;
using serial_core::ReadSample;
using serial_core::ScaleManager;
using serial_core::ScaleManagerOptions;
using serial_core::ServiceHealth;
using test_support::LogCapture;
using test_support::TempDir;
using Level = LogCapture::Level;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// Heartbeats and ring samples are stamped in milliseconds since the epoch, while the inputs take
// time_points, so "now" is kept in both forms.
constexpr std::uint64_t kNowMs = 1'700'000'000'000;
const Clock::time_point kNow{std::chrono::milliseconds(kNowMs)};

// A service 10 s up whose threads all beat just now, with no scales and a
// scan that just ended: a healthy report.
HealthInputs fresh_inputs() {
  HealthInputs in;
  in.now = kNow;
  in.start_time = kNow - 10s;
  in.api_version = "2.2.0.0";
  // The four heartbeats are in the report's thread order: scan_loop, hotplug_loop, read_loop,
  // supervisor. All at now means zero silence.
  in.heartbeats = {kNowMs, kNowMs, kNowMs, kNowMs};
  in.hotplug_interval = 10s;
  in.last_scan = kNow;
  // The scan and the port listing both happen at now, so the listing age is 0.
  in.last_port_listing = kNow;
  return in;
}

// A connected scale that read a line just now and has nothing to complain about.
ManagedScale fresh_scale(const std::string& port) {
  ManagedScale scale;
  scale.port = port;
  scale.status = "connected";
  scale.weight_timestamp = kNow;
  // Both stamps are at now, so the scale is neither stale nor silent.
  scale.last_raw_timestamp = kNow;
  return scale;
}

// Fills the ring with `ok` good and `failed` failed outcomes, all `age` back.
void add_samples(ManagedScale& scale, int ok, int failed, std::chrono::milliseconds age = 1s) {
  // Ages are subtracted in milliseconds, so a negative age puts samples in the future. For
  // example, 60s gives kNowMs − 60000.
  const auto at = kNowMs - static_cast<std::uint64_t>(age.count());
  for (int i = 0; i < ok; ++i) scale.push_sample({at, true});
  for (int i = 0; i < failed; ++i) scale.push_sample({at, false});
}

TEST(HealthReport, FreshServiceIsHealthyWithFourThreadsInOrder) {
  const auto report = judge_health(fresh_inputs());
  EXPECT_EQ(report.status, "healthy");
  // Uptime is now minus start_time in whole seconds, here 10.
  EXPECT_EQ(report.uptime_secs, 10);
  EXPECT_EQ(report.api_version, "2.2.0.0");
  EXPECT_TRUE(report.issues.empty());
  ASSERT_EQ(report.threads.size(), 4u);
  const std::vector<std::string> names{"scan_loop", "hotplug_loop", "read_loop", "supervisor"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(report.threads[i].name, names[i]);
    EXPECT_TRUE(report.threads[i].alive);
    EXPECT_EQ(report.threads[i].last_heartbeat_ms, kNowMs);
    EXPECT_EQ(report.threads[i].silence_secs, 0.0);
  }
}

TEST(HealthReport, ThreadSilenceAgainstItsLimit) {
  struct Case {
    std::string name;
    std::int64_t uptime_secs;
    // With 0 (never beat), the silence is measured from the service start, so it equals the
    // uptime.
    std::uint64_t hotplug_beat;  // 0 = never
    std::chrono::seconds hotplug_interval;
    bool alive;
    double silence_secs;
    std::string issue;  // empty: none
  };
  // With a 10 s interval the hot-plug thread may stay silent for just under 30 s. At exactly
  // 30.000 s it is dead, so reaching the limit already fails. With interval 0 even zero silence is
  // dead. The message truncates 45.7 s to 45, and a heartbeat ahead of now counts as 0 silence.
  const Case cases[] = {
      {"never beat, 29 s up", 29, 0, 10s, true, 29.0, ""},
      {"never beat, 30 s up", 30, 0, 10s, false, 30.0,
       "Thread 'hotplug_loop' is dead (no heartbeat for 30s)"},
      {"silent 29.999 s of 30", 100, kNowMs - 29'999, 10s, true, 29.999, ""},
      {"silent 30 s of 30", 100, kNowMs - 30'000, 10s, false, 30.0,
       "Thread 'hotplug_loop' is dead (no heartbeat for 30s)"},
      {"silent 45.7 s, seconds truncated", 100, kNowMs - 45'700, 10s, false, 45.7,
       "Thread 'hotplug_loop' is dead (no heartbeat for 45s)"},
      {"interval 0 leaves no silence allowed", 100, kNowMs, 0s, false, 0.0,
       "Thread 'hotplug_loop' is dead (no heartbeat for 0s)"},
      {"heartbeat ahead of now", 100, kNowMs + 5'000, 10s, true, 0.0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = fresh_inputs();
    in.start_time = kNow - std::chrono::seconds(c.uptime_secs);
    in.scales = {fresh_scale("COM3")};
    in.heartbeats.hotplug_loop = c.hotplug_beat;
    in.hotplug_interval = c.hotplug_interval;
    const auto report = judge_health(in);
    // Index 1 is the hotplug_loop slot, given the fixed thread order.
    const auto& thread = report.threads.at(1);
    EXPECT_EQ(thread.name, "hotplug_loop");
    EXPECT_EQ(thread.alive, c.alive);
    EXPECT_EQ(thread.last_heartbeat_ms, c.hotplug_beat);
    EXPECT_DOUBLE_EQ(thread.silence_secs, c.silence_secs);
    // A dead thread always makes the whole report unhealthy.
    EXPECT_EQ(report.status, c.alive ? "healthy" : "unhealthy");
    EXPECT_EQ(report.issues,
              c.issue.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.issue});
  }
}

TEST(HealthReport, OtherThreadsHaveThirtySecondLimits) {
  auto in = fresh_inputs();
  // scan_loop at exactly 30 s and supervisor at 31 s are dead, while 29.999 s passes. The issues
  // follow thread order.
  in.heartbeats = {kNowMs - 30'000, kNowMs - 29'999, kNowMs - 29'999, kNowMs - 31'000};
  in.hotplug_interval = 10s;
  const auto report = judge_health(in);
  EXPECT_EQ(report.status, "unhealthy");
  EXPECT_EQ(report.issues, (std::vector<std::string>{"Thread 'scan_loop' is dead (no heartbeat for 30s)",
                                                     "Thread 'supervisor' is dead (no heartbeat for 31s)"}));
}

TEST(HealthReport, StaleScales) {
  struct Case {
    std::string name;
    std::string status;
    std::chrono::milliseconds age;
    bool stale;
    double age_secs;
    std::string issue;
  };
  // Data older than 5 s is stale, and exactly 5 s is not. A disconnected scale is still marked
  // stale but raises no issue and leaves the status healthy. The message truncates 7.9 s to 7, and
  // a reading time ahead of now clamps the age to 0.
  const Case cases[] = {
      {"connected, 6 s silent", "connected", 6s, true, 6.0, "Scale COM3 data is stale (6s since last read)"},
      {"connected, 7.9 s silent", "connected", 7900ms, true, 7.9,
       "Scale COM3 data is stale (7s since last read)"},
      {"connected, exactly 5 s", "connected", 5s, false, 5.0, ""},
      {"disconnected, 6 s silent", "disconnected", 6s, true, 6.0, ""},
      {"reading time ahead of now", "connected", -3s, false, 0.0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = fresh_inputs();
    auto scale = fresh_scale("COM3");
    scale.status = c.status;
    scale.weight_timestamp = kNow - c.age;
    in.scales = {scale};
    const auto report = judge_health(in);
    ASSERT_EQ(report.scales.size(), 1u);
    EXPECT_EQ(report.scales[0].status, c.status);
    EXPECT_EQ(report.scales[0].stale, c.stale);
    EXPECT_DOUBLE_EQ(report.scales[0].last_read_age_secs, c.age_secs);
    // scales_connected counts only scales whose status is "connected".
    EXPECT_EQ(report.scales_connected, c.status == "connected" ? 1u : 0u);
    EXPECT_EQ(report.status, c.issue.empty() ? "healthy" : "degraded");
    EXPECT_EQ(report.issues,
              c.issue.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.issue});
  }
}

TEST(HealthReport, ParseErrorRates) {
  struct Case {
    std::string name;
    int ok_count, fail_count;      // lifetime counters
    int window_ok, window_failed;  // ring entries of the last 60 s
    int old_ok, old_failed;        // ring entries older than 60 s
    std::string issue;
  };
  // The issue needs more than half failing, so 6/11 is flagged and 6/12 is not, plus more than 10
  // lifetime lines, so 6/10 is not flagged. With at least 7 window entries the window's rate
  // decides, otherwise the lifetime rate does. For example, 20 failed of 22 gives 90.9%.
  const Case cases[] = {
      {"6 of 11 failed, all in the window", 5, 6, 5, 6, 0, 0, "Scale COM3 has high parse error rate (54.5%)"},
      {"6 of 10 failed: too few lines", 4, 6, 4, 6, 0, 0, ""},
      {"6 window entries: the lifetime rate decides", 20, 0, 0, 6, 0, 0, ""},
      {"7 window entries: the window decides", 20, 0, 0, 7, 0, 0,
       "Scale COM3 has high parse error rate (100.0%)"},
      {"bad lifetime, 6 good in the window", 2, 20, 6, 0, 0, 0,
       "Scale COM3 has high parse error rate (90.9%)"},
      {"bad lifetime, 7 good in the window", 2, 20, 7, 0, 0, 0, ""},
      {"failures older than the window don't count", 20, 0, 7, 0, 0, 20, ""},
      {"exactly half fails", 6, 6, 6, 6, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = fresh_inputs();
    auto scale = fresh_scale("COM3");
    scale.read_ok_count = c.ok_count;
    scale.read_parse_fail_count = c.fail_count;
    // Old samples are pushed first, 61 s back, which lies outside the 60 s window.
    add_samples(scale, c.old_ok, c.old_failed, 61s);
    add_samples(scale, c.window_ok, c.window_failed);
    in.scales = {scale};
    const auto report = judge_health(in);
    const auto& health = report.scales.at(0);
    const int total = c.ok_count + c.fail_count;
    // Every case has window entries and lifetime lines, so these expected rates never divide by
    // zero.
    EXPECT_DOUBLE_EQ(health.error_rate, static_cast<double>(c.fail_count) / total);
    const int entries = c.window_ok + c.window_failed;
    EXPECT_DOUBLE_EQ(health.error_rate_60s, static_cast<double>(c.window_failed) / entries);
    // reads_per_second is the window's entry count over 60 s. For example, 11 entries give 11/60.
    EXPECT_DOUBLE_EQ(health.reads_per_second, entries / 60.0);
    EXPECT_EQ(report.status, c.issue.empty() ? "healthy" : "degraded");
    EXPECT_EQ(report.issues,
              c.issue.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.issue});
  }
}

TEST(HealthReport, WindowStartsExactlySixtySecondsBack) {
  auto in = fresh_inputs();
  auto scale = fresh_scale("COM3");
  // The window includes its start: a sample exactly 60000 ms old counts, and one at 60001 ms does
  // not.
  add_samples(scale, 1, 0, 60s);      // at the window start: counted
  add_samples(scale, 0, 1, 60001ms);  // just before it: not counted
  in.scales = {scale};
  const auto health = judge_health(in).scales.at(0);
  EXPECT_DOUBLE_EQ(health.reads_per_second, 1 / 60.0);
  EXPECT_DOUBLE_EQ(health.error_rate_60s, 0.0);
}

// The figures of the last minute count every outcome of it, however fast the scale talks:
// a ring of 120 outcomes covers only 6 s of a scale that sends 20 lines a second.
TEST(HealthReport, RatesCoverTheWholeMinuteAtAnyLineRate) {
  struct Case {
    std::string name;
    double rate_hz;
    std::chrono::milliseconds sent_for;        // the scale talked this long, up to now
    std::chrono::milliseconds failing_before;  // its lines older than this failed; 0: none did
    std::chrono::milliseconds now_past_second;
    double reads_per_second;
    double error_rate_60s;
  };
  // For example, 20 Hz for 90 s puts 1200 lines in the last minute, giving 20/s. If lines older
  // than 30 s failed, half of that minute fails, giving 0.5. At 100 Hz, 15 of the 60 seconds fail,
  // giving 0.25.
  const Case cases[] = {
      {"1 Hz for 30 s", 1, 30s, 0ms, 0ms, 0.5, 0.0},
      {"20 Hz for 90 s", 20, 90s, 0ms, 0ms, 20.0, 0.0},
      {"20 Hz, now in the middle of a second", 20, 90s, 0ms, 500ms, 20.0, 0.0},
      {"20 Hz, failing until 30 s ago", 20, 90s, 30s, 0ms, 20.0, 0.5},
      {"100 Hz for 2 min, failing until 45 s ago", 100, 120s, 45s, 250ms, 100.0, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = fresh_inputs();
    in.now = kNow + c.now_past_second;
    const std::uint64_t now_ms = kNowMs + static_cast<std::uint64_t>(c.now_past_second.count());
    const std::uint64_t first_ms = now_ms - static_cast<std::uint64_t>(c.sent_for.count());
    const std::uint64_t failing_until = now_ms - static_cast<std::uint64_t>(c.failing_before.count());
    auto scale = fresh_scale("COM3");
    // Samples fall one period apart, starting one period after first_ms, and stop at the first
    // stamp past now. The lifetime counters are kept in step with the ring.
    for (int k = 1;; ++k) {
      const auto at = first_ms + static_cast<std::uint64_t>(std::llround(k * 1000.0 / c.rate_hz));
      if (at > now_ms) break;
      const bool ok = c.failing_before == 0ms || at >= failing_until;
      count_up(ok ? scale.read_ok_count : scale.read_parse_fail_count);
      scale.push_sample({at, ok});
    }
    scale.weight_timestamp = in.now;
    in.scales = {scale};
    const auto health = judge_health(in).scales.at(0);
    // Counted per second: the minute is known to within one second.
    EXPECT_NEAR(health.reads_per_second, c.reads_per_second, c.reads_per_second / 60.0 + 1e-9);
    EXPECT_NEAR(health.error_rate_60s, c.error_rate_60s, 1.0 / 60.0);
  }
}

// The file keeps only the ring, in storage order: a restored ring whose newer outcomes come
// first still counts them in the minute, and its outcomes older than the minute do not count.
TEST(HealthReport, RestoredRingCountsInTheMinute) {
  nlohmann::json samples = nlohmann::json::array();
  // Every fifth of the 50 recent samples fails, so 10 of 50 fail. They are stored before the 70
  // samples from 100 s back, which lie outside the minute.
  for (int i = 0; i < 50; ++i) samples.push_back({kNowMs - 2'000, i % 5 != 0});
  for (int i = 0; i < 70; ++i) samples.push_back({kNowMs - 100'000, false});
  serial_core::ScaleManagerState state;
  state.scales.emplace("COM3", fresh_scale("COM3"));
  // apply_metrics loads per-port counters and ring samples from JSON of this shape into the state.
  // Each sample is a [stamp, ok] pair.
  serial_core::apply_metrics(state, {{"scales", {{"COM3", {{"read_ok_count", 40}, {"samples", samples}}}}}});
  auto in = fresh_inputs();
  in.scales = {state.scales.at("COM3")};
  const auto health = judge_health(in).scales.at(0);
  EXPECT_DOUBLE_EQ(health.reads_per_second, 50 / 60.0);
  EXPECT_DOUBLE_EQ(health.error_rate_60s, 10 / 50.0);
}

// Outcomes are stamped by the wall clock; once it was set back further than the minute,
// what was counted before belongs to another time and must not hide what comes now.
TEST(HealthReport, ClockSetBackStartsTheMinuteAfresh) {
  auto scale = fresh_scale("COM3");
  // These 30 failures stamped an hour ahead are expected to be dropped from the minute entirely.
  // Only the 12 recent good samples count.
  add_samples(scale, 0, 30, -3600s);  // an hour ahead: the clock was wrong then
  add_samples(scale, 12, 0, 1s);
  auto in = fresh_inputs();
  in.scales = {scale};
  const auto health = judge_health(in).scales.at(0);
  EXPECT_DOUBLE_EQ(health.reads_per_second, 12 / 60.0);
  EXPECT_DOUBLE_EQ(health.error_rate_60s, 0.0);
}

TEST(HealthReport, EmptyCountersAndRingGiveZeroRates) {
  auto in = fresh_inputs();
  in.scales = {fresh_scale("COM3")};
  const auto health = judge_health(in).scales.at(0);
  // With empty counters and an empty ring, every rate is 0 rather than the result of a division by
  // zero.
  EXPECT_EQ(health.error_rate, 0.0);
  EXPECT_EQ(health.error_rate_60s, 0.0);
  EXPECT_EQ(health.reads_per_second, 0.0);
}

TEST(HealthReport, CountersAreCopiedAndFailingPortsReported) {
  auto in = fresh_inputs();
  auto scale = fresh_scale("COM7");
  // Each count is 2^31 − 1, so their sum exceeds int, yet error_rate must come out exactly 0.5.
  scale.read_ok_count = 2'147'483'647;  // near the limit: the sum must not wrap
  scale.read_parse_fail_count = 2'147'483'647;
  scale.reopen_fail_count = 3;
  scale.consecutive_empty_count = 12;
  scale.consecutive_hard_errors = 4;
  in.scales = {fresh_scale("COM3"), scale};
  const auto report = judge_health(in);
  ASSERT_EQ(report.scales.size(), 2u);
  const auto& health = report.scales[1];
  EXPECT_EQ(health.port, "COM7");
  EXPECT_EQ(health.read_ok_count, 2'147'483'647);
  EXPECT_EQ(health.reopen_fail_count, 3);
  EXPECT_EQ(health.consecutive_empty_count, 12);
  EXPECT_EQ(health.consecutive_hard_errors, 4u);
  EXPECT_DOUBLE_EQ(health.error_rate, 0.5);
  EXPECT_EQ(report.scales_connected, 2u);
  // Reopen failures (3) and hard errors (4) degrade the report, while 12 empty reads raise no
  // issue. Both issues name only COM7, in this order.
  EXPECT_EQ(report.status, "degraded");
  EXPECT_EQ(report.issues, (std::vector<std::string>{"Scale COM7 has 3 consecutive reopen failures",
                                                     "Scale COM7 has 4 consecutive hard read errors (driver "
                                                     "failing)"}));
}

// Nothing scans on a timer, so the age that tells whether the ports are still watched is
// that of the latest port listing, a scan's or a hot-plug pass's, against the hot-plug
// interval: degraded past two intervals, never before 30 s.
TEST(HealthReport, NoScalesAndPortListingAge) {
  struct Case {
    std::string name;
    std::int64_t uptime_secs;
    bool with_scale;
    std::chrono::seconds hotplug_interval;
    std::chrono::seconds scan_age;
    std::chrono::seconds listing_age;
    std::vector<std::string> issues;
  };
  // The age used is that of the newer of last_scan and last_port_listing. It may reach max(2 ×
  // interval, 30 s) inclusive: 30 s passes and 31 s is flagged, and with a 60 s interval 121 s is
  // flagged. The message says "Last scan" even when the listing's age is meant. At 60 s of uptime
  // the age check does not yet apply, and "No scales detected" appears only past 30 s.
  const Case cases[] = {
      {"no scales at 30 s", 30, false, 10s, 0s, 0s, {}},
      {"no scales at 31 s", 31, false, 10s, 0s, 0s, {"No scales detected"}},
      {"an hour without a scan, hot-plug watching", 3700, true, 10s, 3600s, 4s, {}},
      {"hot-plug listing 30 s back", 200, true, 10s, 3600s, 30s, {}},
      {"hot-plug listing 31 s back", 200, true, 10s, 3600s, 31s, {"Last scan was 31s ago (interval is 10s)"}},
      {"a scan newer than the listing counts", 200, true, 10s, 12s, 500s, {}},
      {"scan 31 s back, never listed since",
       200,
       true,
       10s,
       31s,
       900s,
       {"Last scan was 31s ago (interval is 10s)"}},
      {"interval 60: 120 s back", 200, true, 60s, 500s, 120s, {}},
      {"interval 60: 121 s back", 200, true, 60s, 500s, 121s, {"Last scan was 121s ago (interval is 60s)"}},
      {"interval 0 keeps the 30 s floor", 200, true, 0s, 500s, 30s, {}},
      {"interval 0 past the floor", 200, true, 0s, 500s, 31s, {"Last scan was 31s ago (interval is 0s)"}},
      {"not before 60 s up", 60, true, 10s, 121s, 121s, {}},
      {"both",
       200,
       false,
       10s,
       500s,
       500s,
       {"No scales detected", "Last scan was 500s ago (interval is 10s)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = fresh_inputs();
    in.start_time = kNow - std::chrono::seconds(c.uptime_secs);
    if (c.with_scale) in.scales = {fresh_scale("COM3")};
    in.hotplug_interval = c.hotplug_interval;
    in.last_scan = kNow - c.scan_age;
    in.last_port_listing = kNow - c.listing_age;
    const auto report = judge_health(in);
    // With interval 0 the hot-plug thread is allowed no silence at all: not the point here.
    auto issues = report.issues;
    // Interval 0 makes the hot-plug thread dead, so thread issues are removed before comparing.
    std::erase_if(issues, [](const std::string& issue) { return issue.starts_with("Thread "); });
    EXPECT_EQ(issues, c.issues);
    // The status is checked only when no thread issue was removed, because a dead thread would
    // make it unhealthy.
    if (issues.size() == report.issues.size()) {
      EXPECT_EQ(report.status, c.issues.empty() ? "healthy" : "degraded");
    }
  }
}

TEST(HealthReport, DeadThreadOutranksOtherIssuesAndComesFirst) {
  auto in = fresh_inputs();
  in.heartbeats.read_loop = kNowMs - 40'000;
  auto scale = fresh_scale("COM3");
  scale.weight_timestamp = kNow - 6s;
  in.scales = {scale};
  const auto report = judge_health(in);
  EXPECT_EQ(report.status, "unhealthy");
  // Thread issues precede scale issues, and a dead thread wins over a degraded scale.
  EXPECT_EQ(report.issues, (std::vector<std::string>{"Thread 'read_loop' is dead (no heartbeat for 40s)",
                                                     "Scale COM3 data is stale (6s since last read)"}));
}

// With now 5 s before the epoch, each never-beaten thread shows 10 s of silence, the uptime. The
// sample stamped 0 still falls in the window. One entry is too few for a parse issue, so the
// report stays healthy.
TEST(HealthReport, ClockBeforeTheEpoch) {
  auto in = fresh_inputs();
  in.now = Clock::time_point{} - 5s;
  in.start_time = in.now - 10s;
  in.last_scan = in.now;
  in.heartbeats = {};
  auto scale = fresh_scale("COM3");
  scale.weight_timestamp = in.now;
  scale.push_sample({0, false});  // at the window start of 0: counted
  in.scales = {scale};
  const auto report = judge_health(in);
  EXPECT_EQ(report.status, "healthy");
  EXPECT_DOUBLE_EQ(report.threads.at(0).silence_secs, 10.0);
  EXPECT_DOUBLE_EQ(report.scales.at(0).error_rate_60s, 1.0);
}

TEST(HealthReport, JsonKeysInDeclaredOrder) {
  auto in = fresh_inputs();
  in.scales = {fresh_scale("COM3")};
  const auto json = serial_core::to_json(judge_health(in));
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // The keys must come in this declared order, not the alphabetical order a default nlohmann::json
  // object keeps.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "uptime_secs", "scales_connected", "api_version",
                                            "threads", "scales", "issues"}));
  keys.clear();
  for (const auto& item : json["threads"][0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "alive", "last_heartbeat_ms", "silence_secs"}));
  keys.clear();
  for (const auto& item : json["scales"][0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "status", "last_read_age_secs", "stale", "read_ok_count",
                                            "read_parse_fail_count", "error_rate", "reopen_fail_count",
                                            "consecutive_empty_count", "consecutive_hard_errors",
                                            "error_rate_60s", "reads_per_second"}));
  EXPECT_TRUE(json["issues"].is_array());
  // The heartbeat must read back as the full unsigned 64-bit millisecond stamp.
  EXPECT_EQ(json["threads"][0]["last_heartbeat_ms"].get<std::uint64_t>(), kNowMs);
}

// --- through the manager -----------------------------------------------------

class ManagerHealthTest : public ::testing::Test {
 protected:
  ScaleManagerOptions options() {
    auto o = test_support::manager_options_in(dir);
    o.api_lock_limit = 50ms;
    // A fixed clock makes every age the manager computes relative to kNow.
    o.clock = [] { return kNow; };
    return o;
  }
  TempDir dir;
  Config config;
};

TEST_F(ManagerHealthTest, ReportsTheManagersScalesAndThreads) {
  ScaleManager manager(config, options());
  {
    // The lock handle lives only in this block, so it is released before evaluate_health runs.
    auto state = manager.lock_state_for_api("unused");
    ASSERT_TRUE(state.has_value());
    auto scale = fresh_scale("COM3");
    scale.weight_timestamp = kNow - 6s;
    (*state)->scales.emplace("COM3", scale);
  }
  // Not started: no thread ever beat, so after 30 s all four are dead.
  const auto report = manager.evaluate_health(kNow - 31s, "2.2.0.0");
  EXPECT_EQ(report.status, "unhealthy");
  EXPECT_EQ(report.uptime_secs, 31);
  EXPECT_EQ(report.api_version, "2.2.0.0");
  ASSERT_EQ(report.scales.size(), 1u);
  EXPECT_EQ(report.scales[0].port, "COM3");
  EXPECT_EQ(report.scales_connected, 1u);
  EXPECT_EQ(report.issues.size(), 5u);
  EXPECT_EQ(report.issues.front(), "Thread 'scan_loop' is dead (no heartbeat for 31s)");
  EXPECT_EQ(report.issues.back(), "Scale COM3 data is stale (6s since last read)");
}

TEST_F(ManagerHealthTest, HeldStateLockGivesTheLockTimeoutReport) {
  ScaleManager manager(config, options());
  std::promise<void> taken;
  std::promise<void> release;
  // The holder takes the state lock and keeps it until `release` is set, so evaluate_health cannot
  // lock.
  auto holder = std::async(std::launch::async, [&] {
    auto state = manager.lock_state_for_api("unused");
    taken.set_value();
    release.get_future().wait();
  });
  // Waiting until the lock is taken keeps evaluate_health from locking first.
  taken.get_future().wait();
  LogCapture log;
  const auto report = manager.evaluate_health(kNow - 42s, "2.2.0.0");
  release.set_value();
  // get() waits for the holder to finish and rethrows anything it threw.
  holder.get();
  EXPECT_EQ(log.messages(Level::Warn),
            std::vector<std::string>{"ScaleManager::evaluate_health() lock timeout after 2s"});
  // The fallback report carries only status, uptime, version and one issue, with no threads and no
  // scales.
  ServiceHealth expected;
  expected.status = "unhealthy";
  expected.uptime_secs = 42;
  expected.api_version = "2.2.0.0";
  expected.issues = {"state lock timeout"};
  EXPECT_EQ(report, expected);
  const auto json = serial_core::to_json(report);
  // Empty threads and scales must still serialize as arrays.
  EXPECT_TRUE(json["threads"].is_array() && json["threads"].empty());
  EXPECT_TRUE(json["scales"].is_array() && json["scales"].empty());
}

}  // namespace
