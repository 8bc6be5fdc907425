// SICS, OHAUS, NMEA-like and Filizola recognisers: line patterns, match counts and confidences.
#include "api_server/protocol_recognisers.hpp"

#include <cstddef>
#include <vector>

#include "protocols/line_pattern.hpp"

namespace api_server {

namespace {

using detail::DecodedText;
using detail::LinePattern;

constexpr std::string_view kSicsPattern = R"((?m)^S [SDIO]\s+[-+]?\d+\.?\d*\s+(kg|g|lb|oz|t)\b)";
constexpr std::string_view kOhausPattern = R"((?m)^\s*([-+]?\d+\.?\d*|OL)\s+(g|kg|oz|lb)\s+(ST|US|OL)\b)";
constexpr std::string_view kNmeaPattern =
    R"((?m)^\$([A-Z]{2,8}),[-+]?\d+\.?\d*,(kg|g|lb|oz|t),[A-Z]\*([0-9A-Fa-f]{2})\r?$)";
constexpr std::string_view kFilizolaPattern = R"((?m)^\s*[-+]?\d{1,8}\.\d{1,4}\s+(kg|g|lb)\s*[A-Z]?\s*$)";

/// A compiled pattern that is built on first use and never destroyed: a detection worker
/// that a stop gave up waiting for (stuck in a serial open, say) may still be matching
/// while the process runs its exit handlers, which would tear down a function-local static.
const std::optional<LinePattern>& lasting_pattern(std::string_view source) {
  return *new const std::optional<LinePattern>(LinePattern::compile(source));
}

/// The matches of `pattern` in the capture; nothing when the capture is not valid UTF-8 or the
/// pattern cannot be built.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> matches_of(
    const std::optional<LinePattern>& pattern, std::string_view bytes) {
  if (!pattern) return std::nullopt;
  const std::optional<DecodedText> text = detail::decode_utf8(bytes);
  if (!text) return std::nullopt;
  return pattern->find_all(*text);
}

/// Counts the matches and answers `name` with `base + n` below `cap_from`, `capped` from there on.
std::optional<ProtocolMatch> count_and_judge(const std::optional<LinePattern>& pattern,
                                             std::string_view bytes, const char* name, std::size_t minimum,
                                             unsigned base, std::size_t cap_from, std::uint8_t capped) {
  const auto matches = matches_of(pattern, bytes);
  if (!matches || matches->size() < minimum) return std::nullopt;
  const std::size_t n = matches->size();
  const auto confidence = n < cap_from ? static_cast<std::uint8_t>(base + n) : capped;
  return ProtocolMatch{name, confidence};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The exclusive-or of the bytes strictly between the sentence's first "$" and first "*",
/// compared with the two hexadecimal digits after that "*".
bool checksum_agrees(std::string_view sentence) {
  const std::size_t dollar = sentence.find('$');
  if (dollar == std::string_view::npos) return false;
  const std::size_t star = sentence.find('*', dollar);
  if (star == std::string_view::npos || star + 3 > sentence.size()) return false;
  unsigned sum = 0;
  for (std::size_t i = dollar + 1; i < star; ++i) sum ^= static_cast<unsigned char>(sentence[i]);
  const int high = hex_value(sentence[star + 1]);
  const int low = hex_value(sentence[star + 2]);
  if (high < 0 || low < 0) return false;
  return sum == static_cast<unsigned>(high * 16 + low);
}

}  // namespace

std::optional<ProtocolMatch> detect_sics(std::string_view bytes) {
  static const std::optional<LinePattern>& pattern = lasting_pattern(kSicsPattern);
  return count_and_judge(pattern, bytes, "SICS", 3, 80, 10, 95);
}

std::optional<ProtocolMatch> detect_ohaus(std::string_view bytes) {
  static const std::optional<LinePattern>& pattern = lasting_pattern(kOhausPattern);
  return count_and_judge(pattern, bytes, "OHAUS", 3, 75, 10, 92);
}

std::optional<ProtocolMatch> detect_filizola(std::string_view bytes) {
  static const std::optional<LinePattern>& pattern = lasting_pattern(kFilizolaPattern);
  return count_and_judge(pattern, bytes, "Filizola", 5, 70, 12, 88);
}

std::optional<ProtocolMatch> detect_nmea(std::string_view bytes) {
  static const std::optional<LinePattern>& pattern = lasting_pattern(kNmeaPattern);
  const auto matches = matches_of(pattern, bytes);
  if (!matches) return std::nullopt;
  const std::size_t total = matches->size();
  std::size_t valid = 0;
  for (const auto& [begin, end] : *matches) {
    if (checksum_agrees(bytes.substr(begin, end - begin))) ++valid;
  }
  if (total < 3) return std::nullopt;
  // valid / total against 0.7 and 0.3 in whole numbers: the same answers as the division, without
  // its rounding.
  if (valid >= 3 && valid * 10 >= total * 7) {
    return ProtocolMatch{"NMEA", valid < 10 ? static_cast<std::uint8_t>(82 + valid) : std::uint8_t{96}};
  }
  if (total >= 5 && valid * 10 >= total * 3) return ProtocolMatch{"NMEA", 70};
  return std::nullopt;
}

std::optional<ProtocolMatch> recognise_protocol(std::string_view bytes) {
  if (auto match = detect_sics(bytes)) return match;
  if (auto match = detect_ohaus(bytes)) return match;
  if (auto match = detect_nmea(bytes)) return match;
  return detect_filizola(bytes);
}

}  // namespace api_server
