// One candidate setting of the port detector: the CAS line-parser phase, then
// a short turn for each delimiter-framed driver.
#include <algorithm>
#include <chrono>
#include <thread>

#include "scale_detector_time.hpp"
#include "serial_core/detection/scale_detector.hpp"
#include "serial_core/drivers/cas/cas_protocol.hpp"
#include "serial_core/drivers/driver_registry.hpp"
#include "support/logger.hpp"

namespace serial_core {

namespace {

constexpr std::string_view kTarget = "serial_core::scale_detector";
constexpr char kCasDriverId[] = "cas.legacy";

// A phase-1 read waits this long for a line; the phase may overrun its window by one read.
constexpr std::chrono::milliseconds kPhase1Read{500};
// A delimiter-framed driver gets this long for its first line (silence gives it
// up at once), then this long per later line, all within its window.
constexpr std::chrono::milliseconds kPhase2FirstRead{150};
constexpr std::chrono::milliseconds kPhase2Read{400};
constexpr std::chrono::milliseconds kPhase2Window{1500};
// Bad lines that give a driver up while none of its lines was valid yet.
constexpr std::uint32_t kPhase2MaxBadLines = 5;
// Pause between closing a port that refused new settings and reopening it.
constexpr std::chrono::milliseconds kReopenPause{200};

// Opens the port with the candidate or moves the open port to it. A stop
// during the pause before a reopen answers with the refusal of the settings.
support::Status bring_to_candidate(const DetectorConfig& config, SerialPort& serial_port,
                                   const std::string& port, const SerialConfig& candidate) {
  if (!serial_port.is_open()) return serial_port.open(port, candidate);
  auto reconfigured =
      serial_port.reconfigure(candidate, config.settle_ms != std::chrono::milliseconds::zero());
  if (reconfigured) return reconfigured;
  support::logger::debug(kTarget, "Reconfigure failed on {} -- closing and reopening", port);
  serial_port.close();
  if (!detail::pause_while_running(config, kReopenPause)) return reconfigured;
  return serial_port.open(port, candidate);
}

// Whether anything at all arrived with this read: a line, or bytes of one.
void note_heard(const SerialPort& serial_port, const Bytes& line, bool& heard) {
  if (!line.empty() || !serial_port.buffered().empty()) heard = true;
}

// The CAS line parser: the registered "cas.legacy" driver, or the protocol
// itself when the registry has none.
std::optional<ScaleReading> parse_cas(const ScaleDriverPtr& cas, std::string_view line) {
  return cas ? cas->parse_bytes(line) : CasProtocol::parse_bytes(line);
}

// Phase 1: true once enough valid CAS readings arrived within the window.
bool line_parser_phase(const DetectorConfig& config, SerialPort& serial_port, const std::string& port,
                       const SerialConfig& candidate, DetectionResult& result, bool& heard) {
  const ScaleDriverPtr cas = DriverRegistry::global().get(kCasDriverId);
  const std::uint32_t needed = std::max<std::uint32_t>(1, config.min_valid_readings);
  std::uint32_t count = 0;
  ScaleReading last;
  ScaleFormat format = ScaleFormat::Unknown;
  const auto start = detail::DetectorClock::now();
  while (detail::elapsed_since(start) < config.phase_window_ms) {
    if (detail::stop_requested(config)) return false;
    detail::report_progress(config);
    const Bytes line = serial_port.read_line(kPhase1Read);
    note_heard(serial_port, line, heard);
    if (line.empty()) continue;
    auto reading = parse_cas(cas, line);
    // Overloads and bare numbers (Generic) neither count nor reset the count:
    // a scale passing through an overload is still a scale.
    if (!reading || !reading->in_range || reading->format == ScaleFormat::Generic) continue;
    ++count;
    last = std::move(*reading);
    if (format == ScaleFormat::Unknown) format = last.format;
    if (count < needed) continue;

    result.port = port;
    result.config = candidate;
    result.driver_id = kCasDriverId;
    result.reading = std::move(last);
    result.format = format;
    support::logger::info(kTarget, "Detected scale on {} at {} baud via driver {} ({} valid readings)", port,
                          candidate.baud_rate, kCasDriverId, count);
    return true;
  }
  return false;
}

enum class DriverTurn { Recognised, GivenUp };

// One delimiter-framed driver's turn; the port's delimiter is set by the caller.
DriverTurn delimiter_driver_turn(const DetectorConfig& config, SerialPort& serial_port,
                                 const std::string& port, const SerialConfig& candidate,
                                 const ScaleDriver& driver, DetectionResult& result, bool& heard) {
  const std::uint32_t needed = std::max<std::uint32_t>(1, config.min_valid_readings);
  std::uint32_t valid = 0;
  std::uint32_t bad = 0;
  bool first_read = true;
  bool leading_piece_seen = false;
  const auto start = detail::DetectorClock::now();
  while (detail::elapsed_since(start) < kPhase2Window) {
    if (detail::stop_requested(config)) return DriverTurn::GivenUp;
    detail::report_progress(config);
    const Bytes before = first_read ? serial_port.buffered() : Bytes{};
    const Bytes line = serial_port.read_line(first_read ? kPhase2FirstRead : kPhase2Read);
    note_heard(serial_port, line, heard);
    if (line.empty()) {
      if (!first_read) continue;
      // A frame that starts with its delimiter ("=0012.34") arriving into an
      // empty buffer yields an empty piece before that delimiter, with the
      // frame left waiting. That is not silence: allow one more short first
      // read. When no byte arrived at all (the buffer is as it was, perhaps
      // holding an old partial line), this driver's frames are not coming.
      if (leading_piece_seen || serial_port.buffered() == before) return DriverTurn::GivenUp;
      leading_piece_seen = true;
      continue;
    }
    first_read = false;
    auto reading = driver.parse_bytes(line);
    if (!reading || !reading->in_range) {
      ++bad;
      if (valid == 0 && bad >= kPhase2MaxBadLines) return DriverTurn::GivenUp;
      continue;
    }
    ++valid;
    if (valid < needed) continue;

    result.port = port;
    result.config = candidate;
    result.driver_id = driver.id();
    result.format = reading->format;
    result.reading = std::move(*reading);
    support::logger::info(
        kTarget, "Detected scale on {} at {} baud via driver {} ({} valid readings, delimiter-framed)", port,
        candidate.baud_rate, result.driver_id, valid);
    return DriverTurn::Recognised;
  }
  return DriverTurn::GivenUp;
}

// Phase 2: each driver with a frame delimiter, in registration order.
bool delimiter_phase(const DetectorConfig& config, SerialPort& serial_port, const std::string& port,
                     const SerialConfig& candidate, DetectionResult& result, bool& heard) {
  for (const ScaleDriverPtr& driver : DriverRegistry::global().all()) {
    const auto delimiter = driver->frame_delimiter();
    if (!delimiter) continue;
    serial_port.set_delimiter(delimiter);
    // The winner's delimiter stays set: continuous reading needs it.
    if (delimiter_driver_turn(config, serial_port, port, candidate, *driver, result, heard) ==
        DriverTurn::Recognised) {
      return true;
    }
    serial_port.set_delimiter(std::nullopt);
  }
  return false;
}

}  // namespace

bool probe_candidate(const DetectorConfig& config, SerialPort& serial_port, const std::string& port,
                     const SerialConfig& candidate, DetectionResult& result) {
  bool heard = false;
  return detail::try_candidate(config, serial_port, port, candidate, result, heard) ==
         detail::CandidateEnd::Found;
}

namespace detail {

CandidateEnd try_candidate(const DetectorConfig& config, SerialPort& serial_port, const std::string& port,
                           const SerialConfig& candidate, DetectionResult& result, bool& heard) {
  if (auto brought = bring_to_candidate(config, serial_port, port, candidate); !brought) {
    return platform::is_port_in_use(brought.error()) ? CandidateEnd::PortBusy : CandidateEnd::OpenFailed;
  }
  serial_port.purge();
  serial_port.set_delimiter(std::nullopt);
  if (line_parser_phase(config, serial_port, port, candidate, result, heard)) return CandidateEnd::Found;
  if (stop_requested(config)) return CandidateEnd::NotFound;
  return delimiter_phase(config, serial_port, port, candidate, result, heard) ? CandidateEnd::Found
                                                                              : CandidateEnd::NotFound;
}

bool pause_while_running(const DetectorConfig& config, std::chrono::milliseconds duration) {
  // Without a wake-up, slices short enough that a stop is seen at once, long enough to cost
  // nothing; with one, a stop ends the wait at once and the slices only keep the owner's
  // progress going through a long settle time.
  constexpr std::chrono::milliseconds kPollSlice{50};
  constexpr std::chrono::milliseconds kProgressSlice{1000};
  const bool woken = config.wake && config.keep_running;
  const auto start = DetectorClock::now();
  for (;;) {
    if (stop_requested(config)) return false;
    report_progress(config);
    const std::chrono::milliseconds done = elapsed_since(start);
    if (done >= duration) return true;
    if (woken) {
      // The owner notifies the wake when it clears the flag.
      if (config.wake->wait_for(std::min(kProgressSlice, duration - done),
                                [&] { return stop_requested(config); })) {
        return false;
      }
    } else {
      std::this_thread::sleep_for(std::min(kPollSlice, duration - done));
    }
  }
}

}  // namespace detail

}  // namespace serial_core
