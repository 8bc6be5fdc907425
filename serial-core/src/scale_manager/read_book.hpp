// The read loop's own bookkeeping and the booking of its workers' results.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "serial_core/scale_manager/read_loop.hpp"

namespace serial_core::detail {

/// What "read_loop" remembers of the ports it reads; lost when the thread ends.
/// Thread safety: the read loop's own thread only.
struct ReadBook {
  using Instant = std::chrono::steady_clock::time_point;

  /// When each port last delivered a line, was reopened, or was (re)attached.
  std::map<std::string, Instant> last_data;
  WatchdogMarks marks;
  /// Watchdog reopens per port in this thread's lifetime.
  std::map<std::string, std::uint32_t> reopen_counts;
  /// The handle each port was last read through. A new handle means the port
  /// was attached anew (a replug, a rescan), which starts a new silence.
  std::map<std::string, std::weak_ptr<support::PoisonMutex<SerialPort>>> handles;
  /// The release rule of `ReadLoopOptions`, copied from the loop's options.
  std::chrono::seconds reprobe_after_unread_bytes{0};
  std::uint64_t reprobe_after_parse_failures = 0;

  /// A stretch in which a port receives bytes but yields no valid reading.
  struct UnreadStretch {
    Instant since;
    /// When bytes last came: a quiet gap as long as the limit starts a new stretch
    /// of bytes without a line, and a new run.
    Instant last_bytes;
    /// Since when bytes have come without a line end: a line or a quiet gap starts
    /// a new run.
    Instant run_since;
    /// Bytes of the current run.
    std::uint64_t run_bytes = 0;
    /// Lines that failed to parse in the stretch.
    std::uint64_t lines = 0;
    /// A pinned scale's Warn was written for this stretch.
    bool warned = false;
  };
  /// The ports in such a stretch; a valid reading or a new attachment ends it.
  std::map<std::string, UnreadStretch> unread;

  /// Forgets the port's silence, marks and stretch of unread bytes (not its reopen count).
  void forget(const std::string& port);
};

/// Whether a port is marked disconnected by the sweep (nothing forgotten) or
/// after too many hard read errors (its silence and marks forgotten).
enum class RetireKind : std::uint8_t { Sweep, HardErrors };

/// Marks the port disconnected; the caller holds the state lock. Records its
/// settings in `last_known`, drops it from `ports`, `ignored_ports` and
/// `known_ports`, and forgets bookkeeping as `kind` says. The port's handle is
/// returned rather than closed here: closing pauses, and the caller closes it
/// with `close_ports` after letting go of the state lock.
[[nodiscard]] SharedPort mark_disconnected(ScaleManagerState& state, ReadBook& book, const std::string& port,
                                           RetireKind kind);

/// Books a line or an empty read: counters, the reading, the ring, the parse
/// failure line, retirement after 10 or more hard errors (raising
/// `scan_requested`), and the release of a scale that is not pinned after
/// bytes or lines without a single valid reading for `reprobe_after_unread_bytes`
/// (and, when lines came, at least `reprobe_after_parse_failures` of them;
/// raising it too).
void book_read(const LoopContext& context, ReadBook& book, const ReadResult& result,
               std::chrono::steady_clock::time_point now);

/// Books a watchdog reopen: its count and messages, `reopen_fail_count`, and a new silence.
void book_reopen(const LoopContext& context, ReadBook& book, const ReadResult& result,
                 std::chrono::steady_clock::time_point now);

}  // namespace serial_core::detail
