// The port detector: walks a fixed list of serial settings on one COM port and
// tells whether a scale talks there, with which settings and which driver.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serial_core/drivers/scale_reading.hpp"
#include "serial_core/serial/serial_config.hpp"
#include "serial_core/serial/serial_port.hpp"
#include "support/wake_signal.hpp"

namespace serial_core {

/// The settings of one probe.
struct DetectorConfig {
  /// Length of the line-parser phase per candidate; 0 skips that phase.
  std::chrono::milliseconds phase_window_ms{2000};
  /// Valid readings that make a candidate succeed; 0 behaves as 1.
  std::uint32_t min_valid_readings = 1;
  /// Time limit for walking the candidate list of one port; 0 is no limit.
  /// It is tested before each candidate, so a walk may overrun it by one candidate.
  std::chrono::milliseconds port_timeout_ms{15000};
  /// Wait after a first open before probing; 0 skips it. Non-zero also
  /// pulses DTR whenever a candidate reconfigures an open port.
  std::chrono::milliseconds settle_ms{0};
  /// How many baud rates the candidate list holds (see `serial_candidates`).
  std::uint32_t baud_scan_level = 1;
  /// The owner's run flag: once it reads false, a walk (and the discovery capture) ends
  /// early as if nothing had been found, so that a stop need not wait out a probe.
  /// Unset: never stopped.
  std::shared_ptr<const std::atomic<bool>> keep_running;
  /// Notified by the owner when it clears `keep_running`, so that a pause ends at
  /// once rather than at its next look at the flag. Unset: pauses look every 50 ms.
  support::SharedWake wake;
  /// Called on the probing thread between steps and within every wait, at least about
  /// once a second while a probe (or the discovery capture) runs, so that the owner can
  /// show that the thread is working (the scan beats its heartbeat with it). Keep it
  /// cheap. Unset: nothing is called.
  std::function<void()> progress;
};

/// A successful detection. It owns the port, still open with `config`, so that
/// continuous reading can take it over without reopening; dropping a result
/// nobody took the port from closes the port.
/// Thread safety: a plain value owned by one thread at a time.
struct DetectionResult {
  DetectionResult() = default;
  DetectionResult(DetectionResult&&) noexcept = default;
  DetectionResult& operator=(DetectionResult&&) noexcept = default;
  DetectionResult(const DetectionResult&) = delete;
  DetectionResult& operator=(const DetectionResult&) = delete;
  ~DetectionResult() = default;

  /// The port name that was probed.
  std::string port;
  /// The candidate settings that succeeded.
  SerialConfig config;
  /// "cas.legacy" after the line-parser phase, else the recognising driver's id.
  std::string driver_id;
  /// The last reading that was counted as valid; its raw text is the line.
  ScaleReading reading;
  /// The open port; the receiver takes it over.
  std::optional<SerialPort> serial_port;
  /// Line-parser phase: the format of the first counted reading whose format is
  /// not Unknown; delimiter phase: the format of the counted reading.
  ScaleFormat format = ScaleFormat::Unknown;
};

/// What a probe answers: a detection, or nothing. Nothing comes in two kinds:
/// the port had no scale, or `port_busy`: it could not be opened because
/// another opener holds it, which says nothing about a scale on it.
/// Thread safety: a plain value owned by one thread at a time.
struct ProbeResult : std::optional<DetectionResult> {
  using std::optional<DetectionResult>::optional;
  using std::optional<DetectionResult>::operator=;
  ProbeResult(std::optional<DetectionResult>&& found)  // NOLINT(google-explicit-constructor)
      : std::optional<DetectionResult>(std::move(found)) {}

  /// No scale was looked for: the port was held by another opener.
  bool port_busy = false;
};

/// The candidate settings of a level, in the order they are tried: four blocks
/// (8-None-1; 8-Even-1 and 8-Odd-1; 8-None-2; 7-Even-1, 7-Odd-1 and 7-None-1),
/// each walking the level's baud rates. Levels 0 and 1 give 7 settings at 9600
/// baud, level 2 adds 2400 and 4800, level 3 19200, level 4 38400, and level 5
/// or more gives 70 over ten rates. Never empty.
/// Thread safety: a pure function.
[[nodiscard]] std::vector<SerialConfig> serial_candidates(std::uint32_t level);

/// The same list, offered to the other subsystems (the detection wizard asks for level 5).
/// Thread safety: a pure function.
[[nodiscard]] std::vector<SerialConfig> serial_candidate_matrix(std::uint32_t level);

/// Probes a port with nothing known about it: the optional settle step, then
/// the candidates of `config.baud_scan_level` in order within the port time
/// limit. A success hands back the port open with the winning settings; a
/// failure leaves it closed. A port held by another opener ends the probe at
/// once with `port_busy`; a cleared `keep_running` ends it with nothing.
///
/// Above level 1 the time limit grows with the matrix (`port_timeout_ms` per
/// seven candidates), the level-1 settings keep the budget of
/// `port_timeout_ms` that they have at level 1, and a port that brought no
/// byte at all within the first `port_timeout_ms` is given up: so a higher
/// level never loses a scale that level 1 finds, and costs a silent port no
/// more than level 1 does.
/// Thread safety: runs on the caller's thread; holds no shared lock but the
/// driver registry's, briefly.
[[nodiscard]] ProbeResult probe_port(const DetectorConfig& config, const std::string& port);

/// Probes a port whose settings were remembered: the cached settings twice
/// (closing and reopening the port between the tries), then the candidate list
/// without the cached settings, under a time limit that starts only there.
/// Thread safety: as `probe_port`.
[[nodiscard]] ProbeResult probe_with_cached_config(const DetectorConfig& config, const std::string& port,
                                                   const SerialConfig& cached);

/// Tries one candidate on `serial_port` (opened or reconfigured to it): first
/// the CAS line parser for `phase_window_ms`, then each delimiter-framed driver
/// for a short turn. True on success, with every field of `result` filled but
/// `serial_port`; on failure the port may stay open with the candidate's settings.
/// Thread safety: as `probe_port`.
[[nodiscard]] bool probe_candidate(const DetectorConfig& config, SerialPort& serial_port,
                                   const std::string& port, const SerialConfig& candidate,
                                   DetectionResult& result);

namespace detail {
/// How one candidate ended.
enum class CandidateEnd {
  Found,
  /// Tried without success (or cut short by a cleared `keep_running`).
  NotFound,
  /// The port could not be brought to the candidate's settings.
  OpenFailed,
  /// The port could not be opened because another opener holds it.
  PortBusy,
};
/// `probe_candidate` telling a failed open apart; `heard` is set once any byte arrived.
[[nodiscard]] CandidateEnd try_candidate(const DetectorConfig& config, SerialPort& serial_port,
                                         const std::string& port, const SerialConfig& candidate,
                                         DetectionResult& result, bool& heard);
/// True once the owner's run flag reads false.
[[nodiscard]] inline bool stop_requested(const DetectorConfig& config) {
  return config.keep_running && !config.keep_running->load();
}
/// Sleeps `duration`; a cleared `keep_running` cuts it short. Calls `progress` at the
/// start and about once a second while it sleeps. False when it was cut short.
bool pause_while_running(const DetectorConfig& config, std::chrono::milliseconds duration);
/// Calls the owner's `progress`, when there is one.
inline void report_progress(const DetectorConfig& config) {
  if (config.progress) config.progress();
}
}  // namespace detail

}  // namespace serial_core
