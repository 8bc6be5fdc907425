// The "keli.d2008" driver: payload parser, sniffer and frame assembly.
#include "serial_core/drivers/keli/d2008.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "platform/text.hpp"
#include "serial_core/decimal_text.hpp"

namespace serial_core {

namespace {

constexpr char kFrameStart = '=';
constexpr std::size_t kPayloadBytes = 7;

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_frame_char(char c) {
  return is_digit(c) || c == ' ' || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<ScaleReading> KeliD2008Driver::parse_payload(std::string_view payload) {
  std::string_view rest = payload;
  if (rest.empty()) return std::nullopt;
  if (rest.front() == kFrameStart) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  if (rest.size() < 6 || rest.size() > 8 || !platform::is_valid_utf8(rest)) return std::nullopt;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;

  // Digits come least significant first and a sign, if any, comes last.
  int points = 0;
  int digits = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (is_digit(c)) {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else if (c == '+' || c == '-') {
      if (i + 1 != rest.size()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (points > 1 || digits == 0) return std::nullopt;
  std::string number(rest.rbegin(), rest.rend());
  const auto weight = read_decimal_number(number);
  if (!weight) return std::nullopt;

  ScaleReading reading;
  reading.raw = std::string(payload);  // valid UTF-8: ASCII checked above around an '=' and CR/LF
  reading.unit = "kg";
  reading.weight = *weight;
  reading.stable = true;
  reading.in_range = true;
  return reading;
}

std::string KeliD2008Driver::id() const {
  return "keli.d2008";
}
std::string KeliD2008Driver::name() const {
  return "Keli D2008 (classic continuous)";
}
std::string KeliD2008Driver::vendor() const {
  return "KELI";
}

std::vector<SerialConfig> KeliD2008Driver::candidate_configs() const {
  std::vector<SerialConfig> configs;
  for (std::uint32_t baud : {600u, 1200u, 2400u, 4800u, 9600u}) configs.push_back({baud, 8, "None", "1"});
  return configs;
}

std::uint32_t KeliD2008Driver::expected_frame_period_ms() const {
  return 200;
}
std::optional<std::uint8_t> KeliD2008Driver::frame_delimiter() const {
  return kFrameStart;
}

std::uint8_t KeliD2008Driver::sniff(std::string_view bytes) const {
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != kFrameStart) continue;
    if (last) {
      const std::size_t distance = i - *last;
      if (distance >= 7 && distance <= 9) {
        const auto between = bytes.substr(*last + 1, distance - 1);
        if (std::all_of(between.begin(), between.end(), is_frame_char)) return 3;
      }
    }
    last = i;
  }
  return 0;
}

std::optional<ScaleReading> KeliD2008Driver::parse_bytes(std::string_view bytes) const {
  return parse_payload(bytes);
}

DriverResult<ScaleReading> KeliD2008Driver::read_weight(DriverSession& session,
                                                        std::uint32_t timeout_ms) const {
  if (!is_open(session)) return DriverError::not_open();
  session.rx_buffer += session.transport->read_with_deadline(std::chrono::milliseconds(timeout_ms));

  Bytes& buffer = session.rx_buffer;
  const std::size_t start = buffer.find(kFrameStart);
  if (start == Bytes::npos) {
    buffer.clear();
    return DriverError::no_data();
  }
  if (buffer.size() - start < 1 + kPayloadBytes) {
    buffer.erase(0, start);  // keep the incomplete frame for the next call
    return DriverError::no_data();
  }
  // Only the oldest complete frame is taken; what follows waits for the next call.
  const std::string payload = platform::utf8_lossy(std::string_view(buffer).substr(start + 1, kPayloadBytes));
  buffer.erase(0, start + 1 + kPayloadBytes);

  auto reading = parse_payload(payload);
  if (!reading) return record_rejection(session, fmt::format("keli.d2008 rejected payload '{}'", payload));
  record_reading(session);
  return std::move(*reading);
}

}  // namespace serial_core
