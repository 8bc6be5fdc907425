// Booking what a read worker brought back: the reading or the parse failure,
// the counters and the ring, and retiring a port that keeps failing.
#include <fmt/format.h>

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

}  // namespace

void ReadBook::forget(const std::string& port) {
  last_data.erase(port);
  marks.clear(port);
  handles.erase(port);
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
  std::vector<SharedPort> released;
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
        scale.last_reading = std::move(*reading);
        scale.weight_timestamp = utc;
        count_up(scale.read_ok_count);
        scale.push_sample({unix_millis(utc), true});
      } else {
        count_up(scale.read_parse_fail_count);
        scale.push_sample({unix_millis(utc), false});
        parse_failure = fmt::format("Parse failed on {} driver={} ({}B): [{}]", result.port, scale.driver_id,
                                    result.line.size(), hex_head(result.line));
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
  }
  if (parse_failure) support::logger::warn(kTarget, "{}", *parse_failure);
  if (dead_port) {
    support::logger::warn(kTarget, "{}", *dead_port);
    close_ports(released);
    // Raised once the handle is closed, so the scan finds the device free.
    context.request_scan();
  }
}

}  // namespace serial_core::detail
