// One attached scale as the scale manager keeps it, with its ring of recent read outcomes.
#pragma once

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
  /// The line format found by detection; Unknown when attached without probing.
  ScaleFormat format = ScaleFormat::Unknown;
  /// The number of the attach that stored this scale (`ScaleManagerState::
  /// attach_generation`), so that a scan pass can tell a scale attached after
  /// it took its port list.
  std::uint64_t attach_generation = 0;

  /// Records one outcome: appended while the ring is not full, otherwise it
  /// replaces the entry at `sample_index`; the index then moves on by one,
  /// modulo the ring size.
  void push_sample(ReadSample sample);
};

/// Adds one to a read counter. The sum is formed in unsigned arithmetic, so a
/// counter at its limit wraps round instead of overflowing, which a signed
/// addition may not do.
inline void count_up(std::int32_t& counter) {
  counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + 1u);
}

}  // namespace serial_core
