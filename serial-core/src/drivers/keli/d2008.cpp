// The "keli.d2008" driver: its facts, payload parser and sniffer.
#include "serial_core/drivers/keli/d2008.hpp"

#include <algorithm>
#include <string>

#include "platform/text.hpp"
#include "support/decimal_text.hpp"
#include "support/utf8.hpp"

namespace serial_core {

namespace {

// The '=' starts each frame: parse_payload drops one leading '=', sniff measures the gaps between
// them, and info makes it the frame delimiter.
constexpr char kFrameStart = '=';
// The number of payload bytes that follow each '='.
constexpr std::size_t kPayloadBytes = 7;

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// The bytes sniff accepts between two frame starts.
constexpr bool is_frame_char(char c) {
  return is_digit(c) || c == ' ' || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<ScaleReading> KeliD2008Driver::parse_payload(std::string_view payload) {
  std::string_view rest = payload;
  if (rest.empty()) return std::nullopt;
  // Only one '=' is removed; a second one would fail the character check below.
  if (rest.front() == kFrameStart) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  // The 6 to 8 bytes are counted after '=' and CR/LF are dropped but before the blanks are
  // trimmed.
  if (rest.size() < 6 || rest.size() > 8 || !support::is_valid_utf8(rest)) return std::nullopt;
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
      // A sign is accepted only as the last byte, so after reversal it leads the number.
      if (i + 1 != rest.size()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (points > 1 || digits == 0) return std::nullopt;
  // Reversing restores the usual order: "05.21-" becomes "-12.50".
  std::string number(rest.rbegin(), rest.rend());
  const auto weight = support::read_decimal_number(number);
  if (!weight) return std::nullopt;

  ScaleReading reading;
  reading.raw.assign(payload);  // valid UTF-8: ASCII checked above around an '=' and CR/LF
  reading.unit = "kg";
  reading.weight = *weight;
  // These flags are set for every accepted payload; nothing in the payload is read for them.
  reading.stable = true;
  reading.in_range = true;
  return reading;
}

const DriverInfo& KeliD2008Driver::info() {
  static const DriverInfo kInfo = [] {
    DriverInfo info;
    info.id = "keli.d2008";
    info.name = "Keli D2008 (classic continuous)";
    info.vendor = "KELI";
    // All five rates use 8 data bits, no parity and one stop bit.
    for (std::uint32_t baud : {600u, 1200u, 2400u, 4800u, 9600u})
      info.candidate_configs.push_back({baud, 8, Parity::None, StopBits::One});
    info.expected_frame_period_ms = std::chrono::milliseconds(200);
    info.frame_delimiter = kFrameStart;
    info.frame_payload_bytes = kPayloadBytes;
    info.rejection_label = "keli.d2008";
    return info;
  }();
  return kInfo;
}

// Sniff gives 3 as soon as two successive '=' are 7 to 9 bytes apart with only frame characters
// between them, and 0 otherwise; for "=05.21-=" the gap is 7.
std::uint8_t KeliD2008Driver::sniff(std::string_view bytes) {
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
    // Every '=' becomes the new reference, so only neighbouring frame starts are compared.
    last = i;
  }
  return 0;
}

}  // namespace serial_core
