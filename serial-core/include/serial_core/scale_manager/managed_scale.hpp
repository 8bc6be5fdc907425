// One attached scale as the scale manager keeps it, with its ring of recent read outcomes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "serial_core/drivers/scale_reading.hpp"
#include "serial_core/serial/serial_config.hpp"
#include "serial_core/serial/transport.hpp"

namespace serial_core {

/// One read outcome: when a line was handed to the driver and whether the
/// driver parsed it.
struct ReadSample {
  /// Unix time in milliseconds.
  std::uint64_t timestamp = 0;
  bool ok = false;

  bool operator==(const ReadSample&) const = default;
};

/// Read outcomes counted per whole second of Unix time over the last minute, so that
/// figures over the last 60 s hold at any line rate: the ring of `ManagedScale` keeps
/// only the last 120 outcomes, which a scale sending 20 lines a second fills in 6 s.
/// Thread safety: a plain value, guarded by whoever holds it.
class ReadRateWindow {
 public:
  /// Seconds kept: the one now running and the 60 before it.
  static constexpr std::size_t kSeconds = 61;

  struct Counts {
    std::uint64_t outcomes = 0;
    std::uint64_t failures = 0;
  };

  /// Counts one outcome at `timestamp_ms` (Unix milliseconds). Outcomes come in time
  /// order; one more than `kSeconds` behind the newest so far means the clock was set
  /// back, and the window starts afresh from it.
  void add(std::uint64_t timestamp_ms, bool ok);
  /// The outcomes of the whole seconds that begin at or after `from_ms`.
  [[nodiscard]] Counts since(std::uint64_t from_ms) const;
  /// A window counted from a ring of outcomes, taken in time order whatever their order in the ring.
  [[nodiscard]] static ReadRateWindow from_samples(const std::vector<ReadSample>& samples);

 private:
  struct Second {
    std::uint64_t second = 0;
    std::uint32_t outcomes = 0;
    std::uint32_t failures = 0;
  };
  std::array<Second, kSeconds> seconds_{};
  /// The newest second counted so far.
  std::uint64_t latest_ = 0;
};

/// One attached scale. A copy is complete and independent of the manager's
/// state, which is how the API receives it.
struct ManagedScale {
  using TimePoint = std::chrono::system_clock::time_point;

  /// The ring holds the last this many read outcomes.
  static constexpr std::size_t kSampleRing = 120;

  /// The port name as enumerated, e.g. COM3.
  std::string port;
  /// The settings the port is open with.
  SerialConfig config;
  /// Id of the driver that parses its lines, e.g. "cas.legacy".
  std::string driver_id;
  /// "connected", or "disconnected" once the port is lost.
  std::string status;
  /// The last reading the driver produced; the empty reading until then.
  ScaleReading last_reading;
  /// The last complete line received, as read.
  Bytes last_raw;
  /// When `last_raw` arrived; the attach time until then.
  TimePoint last_raw_timestamp;
  /// When `last_reading` was produced; the attach time until then.
  TimePoint weight_timestamp;
  std::int32_t read_ok_count = 0;
  std::int32_t read_empty_count = 0;
  std::int32_t read_parse_fail_count = 0;
  /// Consecutive failed watchdog reopens.
  std::int32_t reopen_fail_count = 0;
  /// Read cycles without a line since the last line.
  std::int32_t consecutive_empty_count = 0;
  /// Lines in a row that the driver rejected, since the last reading or the attach.
  std::int32_t consecutive_parse_fail_count = 0;
  /// The port's consecutive hard read errors as of the last empty read.
  std::uint32_t consecutive_hard_errors = 0;
  /// The last read outcomes, at most `kSampleRing`; see `push_sample`.
  std::vector<ReadSample> samples;
  /// The ring's next slot; in a full ring the oldest entry.
  std::size_t sample_index = 0;
  /// Every outcome of the last minute, counted per second; the health report's rates come
  /// from it. Not saved: a restore counts it again from the restored ring.
  ReadRateWindow rate_window;
  /// The line format found by detection; Unknown when attached without probing.
  ScaleFormat format = ScaleFormat::Unknown;
  /// The number of the attach that stored this scale (`ScaleManagerState::
  /// attach_generation`), so that a scan pass can tell a scale attached after
  /// it took its port list.
  std::uint64_t attach_generation = 0;

  /// Records one outcome: appended while the ring is not full, otherwise it
  /// replaces the entry at `sample_index`; the index then moves on by one,
  /// modulo the ring size. It is counted in `rate_window` too.
  void push_sample(ReadSample sample);
};

/// Adds one to a read counter. The sum is formed in unsigned arithmetic, so a
/// counter at its limit wraps round instead of overflowing, which a signed
/// addition may not do.
inline void count_up(std::int32_t& counter) {
  counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + 1u);
}

}  // namespace serial_core
