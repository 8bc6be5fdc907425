// Booking what a read worker brought back: the reading or the parse failure,
// the counters and the ring, and retiring a port that keeps failing.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "read_book.hpp"
#include "scan_pass.hpp"
#include "serial_core/drivers/cas/cas_protocol.hpp"
#include "serial_core/drivers/driver_registry.hpp"
#include "support/lock_or_recover.hpp"
#include "support/logger.hpp"

namespace serial_core::detail {
namespace {

constexpr std::string_view kTarget = "serial_core::scale_manager";
// More consecutive hard errors than this on an empty read: the port is dead.
constexpr std::uint32_t kDeadPortErrors = 9;
// The parse-failure line shows at most this many bytes of the line.
constexpr std::size_t kHexBytes = 32;

std::optional<ScaleReading> parse_line(const std::string& driver_id, std::string_view line) {
  const auto& registry = DriverRegistry::global();
  auto driver = registry.get(driver_id);
  if (!driver) driver = registry.get("cas.legacy");
  if (driver) return driver->parse_bytes(line);
  support::logger::error(kTarget, "DriverRegistry empty in read_loop; using direct parse_bytes");
  return CasProtocol::parse_bytes(line);
}

std::string hex_head(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size() && i < kHexBytes; ++i) {
    out += fmt::format("{:02X} ", static_cast<unsigned char>(line[i]));
  }
  return out;
}

// Bytes or lines that keep coming without a valid reading: a replug re-attached
// unprobed while another scale (or the same one set otherwise) now sits on the
// port, so that its lines fail to parse, or its frames never make a line for the
// driver the scale is read with (a Keli's '=' frames read as CAS lines), or the
// speed is so wrong that no line end survives. The silence watchdog counts lines
// only, and would take such a port for a silent one and reopen it with the same
// settings for ever; the scale is let go for a fresh probe instead, which a scan
// requested at once carries out. Only a stretch with no valid reading at all
// counts: a scale on a noisy line, whose lines fail to parse now and then, still
// reads and stays. Lines that fail count as long as no valid reading comes, however
// far apart (a scale that prints only on a key or when stable), and a stretch of
// them needs `reprobe_after_parse_failures` of them before it lets the scale go, so
// a slow scale is not let go for two damaged lines. Bytes that keep coming for the
// whole limit without a line end let it go too, whatever stray line ends came
// before them. A stretch of bytes without any line starts afresh after a quiet gap
// as long as the limit, so a scale that wakes up with a little noise before its
// first line is not let go for it. A pinned scale keeps its port (it is never
// probed: the pin is there to spare a fragile USB-serial driver) and is reported
// once, until it reads again. Gives the Warn line, if any.
std::optional<std::string> unread_verdict(ScaleManagerState& state, ReadBook& book, const std::string& port,
                                          const ManagedScale& scale, const ReadResult& result,
                                          ReadBook::Instant now, std::vector<SharedPort>& released) {
  const auto limit = book.reprobe_after_unread_bytes;
  if (limit.count() <= 0 || scale.status != "connected") return std::nullopt;
  auto [at, fresh] = book.unread.try_emplace(port, ReadBook::UnreadStretch{now, now, now});
  auto& stretch = at->second;
  if (!fresh && now - stretch.last_bytes >= limit) {
    if (stretch.lines == 0) {
      const bool warned = stretch.warned;
      stretch = ReadBook::UnreadStretch{now, now, now};
      stretch.warned = warned;
    } else {
      stretch.run_since = now;
      stretch.run_bytes = 0;
    }
  }
  stretch.last_bytes = now;
  if (!result.line.empty()) {
    ++stretch.lines;
    stretch.run_since = now;
    stretch.run_bytes = 0;
  } else {
    stretch.run_bytes += result.bytes_in;
  }
  const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(now - stretch.since);
  const auto run_lasted = std::chrono::duration_cast<std::chrono::seconds>(now - stretch.run_since);
  const bool by_lines =
      stretch.lines > 0 && lasted >= limit && stretch.lines >= book.reprobe_after_parse_failures;
  const bool by_bytes = run_lasted >= limit;
  if (!by_lines && !by_bytes) return std::nullopt;
  const bool pinned = any_fixed_matches(state.fixed_scales, port);
  if (pinned && stretch.warned) return std::nullopt;
  const std::string_view dash = "\xE2\x80\x94";
  if (pinned) {
    stretch.warned = true;
    return by_lines ? fmt::format(
                          "Fixed scale {}: no valid reading from {} lines in a row in {}s (driver={}) {} "
                          "check its settings in fixed_scales",
                          port, stretch.lines, lasted.count(), scale.driver_id, dash)
                    : fmt::format(
                          "Fixed scale {}: receives bytes but yields no valid reading ({} bytes in {}s with "
                          "driver={}) {} check its settings in fixed_scales",
                          port, stretch.run_bytes, run_lasted.count(), scale.driver_id, dash);
  }
  std::string warn =
      by_lines ? fmt::format(
                     "read_loop: {} yields no valid reading ({} lines in a row failed to parse in {}s "
                     "with driver={}) {} releasing it to be probed afresh",
                     port, stretch.lines, lasted.count(), scale.driver_id, dash)
               : fmt::format(
                     "read_loop: {} receives bytes but yields no valid reading ({} bytes in {}s with "
                     "driver={}) {} releasing it to be probed afresh",
                     port, stretch.run_bytes, run_lasted.count(), scale.driver_id, dash);
  // The stretch is forgotten with the rest of the port's bookkeeping.
  released.push_back(release_for_reprobe(state, port));
  book.forget(port);
  return warn;
}

}  // namespace

void ReadBook::forget(const std::string& port) {
  last_data.erase(port);
  marks.clear(port);
  handles.erase(port);
  unread.erase(port);
}

SharedPort mark_disconnected(ScaleManagerState& state, ReadBook& book, const std::string& port,
                             RetireKind kind) {
  SharedPort handle = retire_scale(state, port);
  state.ignored_ports.erase(port);
  state.known_ports.erase(port);
  if (kind == RetireKind::HardErrors) book.forget(port);
  return handle;
}

void book_read(const LoopContext& context, ReadBook& book, const ReadResult& result,
               std::chrono::steady_clock::time_point now) {
  // Messages are written after the state lock is released: the log is a file.
  std::optional<std::string> parse_failure;
  std::optional<std::string> dead_port;
  std::optional<std::string> unread_bytes;
  std::vector<SharedPort> released;
  bool read_well = false;
  {
    auto state = support::lock_or_recover(*context.state);
    const auto found = state->scales.find(result.port);
    if (found == state->scales.end()) return;  // retired while the worker read
    ManagedScale& scale = found->second;
    if (!result.line.empty()) {
      book.last_data[result.port] = now;
      book.marks.clear(result.port);
      scale.reopen_fail_count = 0;
      scale.consecutive_empty_count = 0;
      scale.consecutive_hard_errors = 0;
      scale.last_raw = result.line;
      const auto utc = context.clock();
      scale.last_raw_timestamp = utc;
      if (auto reading = parse_line(scale.driver_id, result.line)) {
        read_well = true;
        book.unread.erase(result.port);
        scale.last_reading = std::move(*reading);
        scale.weight_timestamp = utc;
        scale.consecutive_parse_fail_count = 0;
        count_up(scale.read_ok_count);
        scale.push_sample({unix_millis(utc), true});
      } else {
        count_up(scale.read_parse_fail_count);
        scale.push_sample({unix_millis(utc), false});
        parse_failure = fmt::format("Parse failed on {} driver={} ({}B): [{}]", result.port, scale.driver_id,
                                    result.line.size(), hex_head(result.line));
        count_up(scale.consecutive_parse_fail_count);
      }
    } else {
      count_up(scale.read_empty_count);
      count_up(scale.consecutive_empty_count);
      scale.consecutive_hard_errors = result.hard_errors;
      if (result.hard_errors > kDeadPortErrors) {
        dead_port = fmt::format(
            "{}: {} consecutive hard read errors \xE2\x80\x94 treating port as dead, marking disconnected "
            "for rescan",
            result.port, result.hard_errors);
        released.push_back(mark_disconnected(*state, book, result.port, RetireKind::HardErrors));
      }
    }
    if (!read_well && (result.bytes_in > 0 || !result.line.empty())) {
      unread_bytes = unread_verdict(*state, book, result.port, scale, result, now, released);
    }
  }
  if (parse_failure) support::logger::warn(kTarget, "{}", *parse_failure);
  if (unread_bytes) support::logger::warn(kTarget, "{}", *unread_bytes);
  if (dead_port) support::logger::warn(kTarget, "{}", *dead_port);
  if (!released.empty()) {
    // Closed first, and the scan raised after, so that the scan finds the device free.
    close_ports(released);
    context.request_scan();
  }
}

}  // namespace serial_core::detail
