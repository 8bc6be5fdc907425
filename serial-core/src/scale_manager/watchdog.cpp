// The silence watchdog: choosing an action for each silent port, and booking
// the outcome of a reopen.
#include <chrono>
#include <string_view>

#include "read_book.hpp"
#include "serial_core/scale_manager/read_loop.hpp"
#include "support/lock_or_recover.hpp"
#include "support/logger.hpp"

namespace serial_core {
namespace {

// Log target shared by every message in this file.
constexpr std::string_view kTarget = "serial_core::scale_manager";
using std::chrono::seconds;

// Silence of up to ten whole seconds is normal; from 11 s to 30 s a port may be nudged, and from
// 31 s on it is reopened or, if pinned, purged or reported.
constexpr seconds kQuiet{10};
constexpr seconds kReopenAfter{31};
constexpr seconds kFixedWarnEvery{300};
// Reopens of one port after which its USB-serial driver is suspect.
constexpr std::uint32_t kUnstableReopens = 10;

// Truncates toward zero, so 10.9 s of silence counts as 10 s and still gets NoAction.
seconds whole_secs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<seconds>(d);
}

// The marks carry state across calls: a port in nudged is not nudged again, and a port in purged
// is not purged again, until those entries are erased. For example, 31 s of silence on an unpinned
// port gives Reopen.
WatchdogAction plan_one(const ReadTask& task, seconds silence, const Config& config, WatchdogMarks& marks,
                        std::chrono::steady_clock::time_point now) {
  if (silence <= kQuiet) return WatchdogAction::NoAction;
  if (silence < kReopenAfter) {
    // At most one nudge per silence, pinned ports included.
    if (!config.watchdog_nudge || !marks.nudged.insert(task.port).second) return WatchdogAction::NoAction;
    return WatchdogAction::Nudge;
  }
  if (!task.is_fixed) return WatchdogAction::Reopen;
  // Reopening some USB-serial adapters can crash the machine; a pinned port
  // is purged once and then only reported.
  if (marks.purged.insert(task.port).second) {
    // Stamping the warn time here makes the first "still silent" report wait a full 300 s after
    // the purge.
    marks.last_warn[task.port] = now;
    return WatchdogAction::PurgeFixed;
  }
  const auto warned = marks.last_warn.find(task.port);
  // Reports at most once every 300 s per pinned port; a missing stamp, as after clear, reports at
  // once.
  if (warned == marks.last_warn.end() || whole_secs(now - warned->second) >= kFixedWarnEvery) {
    support::logger::warn(
        kTarget,
        "Fixed scale {}: still silent ({}s) \xE2\x80\x94 port kept open (reopen suppressed by design)",
        task.port, silence.count());
    marks.last_warn[task.port] = now;
  }
  return WatchdogAction::NoAction;
}

}  // namespace

// Forgets every mark of the port, so its next silence starts again from a nudge and a pinned port
// can be purged once more.
void WatchdogMarks::clear(const std::string& port) {
  nudged.erase(port);
  purged.erase(port);
  last_warn.erase(port);
}

std::vector<WatchdogAction> plan_watchdog_actions(
    const std::vector<ReadTask>& tasks, const std::vector<std::chrono::steady_clock::time_point>& last_data,
    const Config& config, WatchdogMarks& marks, std::chrono::steady_clock::time_point now) {
  std::vector<WatchdogAction> actions;
  actions.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // A task with no last_data entry counts as 0 s silent and gets NoAction.
    const auto since = i < last_data.size() ? last_data[i] : now;
    actions.push_back(plan_one(tasks[i], whole_secs(now - since), config, marks, now));
  }
  return actions;
}

namespace detail {

void book_reopen(const LoopContext& context, ReadBook& book, const ReadResult& result,
                 std::chrono::steady_clock::time_point now) {
  // operator[] starts an unseen port at zero, so the first reopen logs #1; the count stops at
  // UINT32_MAX instead of wrapping.
  std::uint32_t& count = book.reopen_counts[result.port];
  if (count < UINT32_MAX) ++count;
  support::logger::info(kTarget, "Watchdog reopen #{} this session on {}", count, result.port);
  // Equality, not >=, so the instability warning appears only once, at the tenth reopen.
  if (count == kUnstableReopens) {
    support::logger::warn(
        kTarget,
        "{}: {} silence-watchdog reopens this session \xE2\x80\x94 possible USB-serial driver instability "
        "(CH340-class BSOD risk). Consider adding this port to fixed_scales in config.json.",
        result.port, count);
  }
  {
    auto state = support::lock_or_recover(*context.state);
    // Ports no longer in the scale map are not booked; a successful reopen zeroes the failure
    // streak.
    if (const auto scale = state->scales.find(result.port); scale != state->scales.end()) {
      if (result.reopen_ok) {
        scale->second.reopen_fail_count = 0;
      } else {
        count_up(scale->second.reopen_fail_count);
      }
    }
  }
  // Restarting the silence clock and dropping the nudge mark lets a new silence be nudged again;
  // the purged mark stays.
  book.last_data[result.port] = now;
  book.marks.nudged.erase(result.port);
}

}  // namespace detail
}  // namespace serial_core
