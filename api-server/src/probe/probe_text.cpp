// How the worker shows and scores a capture: its hexadecimal form, the generic score
// and the text of a setting.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "api_server/probe_worker.hpp"

namespace api_server {

// Each byte becomes two upper-case hex digits; the cast through unsigned char keeps bytes above
// 0x7F from sign-extending, so 0xFF gives "FF".
std::vector<std::string> hex_byte_list(std::string_view bytes) {
  std::vector<std::string> out;
  out.reserve(bytes.size());
  for (const char c : bytes)
    out.push_back(fmt::format("{:02X}", static_cast<unsigned>(static_cast<unsigned char>(c))));
  return out;
}

// Worked example: 40 bytes, all printable, 8 digits, 4 line feeds give 0.5·1 + 0.3·min(2, 1) +
// 0.2·4/20 = 0.84, so 84.
std::uint8_t generic_capture_confidence(std::string_view capture) {
  const std::size_t n = capture.size();
  if (n == 0) return 0;
  std::size_t printable = 0;
  std::size_t digits = 0;
  std::size_t line_feeds = 0;
  for (const char c : capture) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 32 && b <= 126) || b == '\r' || b == '\n') ++printable;
    if (b >= '0' && b <= '9') ++digits;
    if (b == '\n') ++line_feeds;
  }
  const double total = static_cast<double>(n);
  const double p = static_cast<double>(printable) / total;
  // Captures under 70% printable or with fewer than three line feeds score 0 whatever their
  // digits.
  if (p < 0.7 || line_feeds < 3) return 0;
  const double score = 0.5 * p + 0.3 * std::min(10.0 * static_cast<double>(digits) / total, 1.0) +
                       0.2 * static_cast<double>(std::min<std::size_t>(line_feeds, 20)) / 20.0;
  // std::round takes halves away from zero.
  const double confidence = std::round(score * 100.0);
  // Each term is capped, so the score tops out at 1.0; these checks still keep the result within
  // 0..100.
  if (!(confidence > 0.0)) return 0;
  if (confidence >= 100.0) return 100;
  return static_cast<std::uint8_t>(confidence);
}

std::string combination_text(const serial_core::SerialConfig& config) {
  const std::string_view parity_text = config.parity.text();
  // Only the first byte of the parity text is shown, with 'N' when it is empty; the stop-bits text
  // is shown whole.
  const char parity = parity_text.empty() ? 'N' : parity_text.front();
  return fmt::format("{} {}{}{}", config.baud_rate, static_cast<unsigned>(config.data_bits.number()), parity,
                     config.stop_bits.text());
}

}  // namespace api_server
