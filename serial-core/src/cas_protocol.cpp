// The CAS line protocol: format decision, sanitising and the entry point.
// The parsers of the single formats are in cas_parsers.cpp.
#include "serial_core/cas_protocol.hpp"

#include <algorithm>

#include "drivers/cas/text_scan.hpp"
#include "platform/text.hpp"
#include "serial_core/drivers/cas/ci.hpp"
#include "serial_core/drivers/cas/continuous_simple.hpp"
#include "serial_core/drivers/cas/continuous_standard.hpp"
#include "serial_core/drivers/cas/generic.hpp"
#include "serial_core/drivers/cas/pr.hpp"
#include "serial_core/logger.hpp"

namespace serial_core {

namespace {

// Target name under which this file's debug messages are logged.
constexpr std::string_view kTarget = "serial_core::cas_protocol";
constexpr char kStx = 0x02;

// Checks fixed byte positions only: at least 12 bytes, an STX first, byte 9 one of the characters
// in `units` (a space included) and byte 10 either 'N' or 'G'. The length test runs first so that
// indexing bytes 9 and 10 stays in range.
bool is_rice_lake_frame(std::string_view b) {
  if (b.size() < 12 || b[0] != kStx) return false;
  const std::string_view units = " GKLOT";
  return units.find(b[9]) != std::string_view::npos && (b[10] == 'N' || b[10] == 'G');
}

// Matches by position: commas at bytes 2, 5 and 8, a byte of 0x80 or above at byte 7, a status of
// OL, US or ST and a type of GS, NT or TW. For example, a line starting "ST,GS," passes the field
// tests. The minimum length is checked before any byte is indexed.
bool is_ci2001a_line(std::string_view b) {
  if (b.size() < CasProtocol::kCi2001aMinBytes || b[2] != ',' || b[5] != ',' || b[8] != ',') return false;
  if (static_cast<unsigned char>(b[7]) < 0x80) return false;
  const std::string_view status = b.substr(0, 2);
  const std::string_view type = b.substr(3, 2);
  return (status == "OL" || status == "US" || status == "ST") &&
         (type == "GS" || type == "NT" || type == "TW");
}

// The first matcher that accepts the trimmed text decides the format, so a line several matchers
// would accept gets the earliest one in this order.
ScaleFormat detect_text_format(std::string_view trimmed) {
  if (cas::detail::pr_matches_text(trimmed)) return ScaleFormat::PRProtocol;
  if (cas::detail::matches_continuous_standard_text(trimmed)) return ScaleFormat::ContinuousStandard;
  if (cas::detail::ci_matches_text(trimmed)) return ScaleFormat::CIProtocol;
  if (cas::detail::continuous_simple_matches_text(trimmed)) return ScaleFormat::ContinuousSimple;
  if (cas::detail::generic_matches_text(trimmed)) return ScaleFormat::Generic;
  return ScaleFormat::Unknown;
}

// The two binary checks look at fixed positions of the raw, untrimmed bytes; only the text formats
// see the trimmed text.
ScaleFormat detect(std::string_view line) {
  if (line.empty()) return ScaleFormat::Unknown;
  if (is_rice_lake_frame(line)) return ScaleFormat::RiceLakeIQ;
  if (is_ci2001a_line(line)) return ScaleFormat::CI2001A;
  return detect_text_format(cas::detail::TestText(line).trimmed());
}

}  // namespace

ScaleFormat CasProtocol::detect_format(std::string_view line) {
  return detect(line);
}

// Keeps CR, LF and printable ASCII and drops every other byte. It also drops a comma that would
// follow a kept comma, even when dropped bytes came between them. Example: "1,,\x01,2" gives
// "1,2".
std::string CasProtocol::sanitize_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool kept = c == '\r' || c == '\n' || (c >= 0x20 && c <= 0x7E);
    if (!kept) continue;
    if (c == ',' && !out.empty() && out.back() == ',') continue;
    out.push_back(c);
  }
  return out;
}

// Binary formats are parsed from the raw bytes and text formats from the sanitised copy. Only an
// unknown format is logged; a parser that rejects the line also gives nullopt, with no log.
std::optional<ScaleReading> CasProtocol::parse_bytes(std::string_view line) {
  const ScaleFormat format = detect(line);
  std::optional<ScaleReading> reading;
  switch (format) {
    case ScaleFormat::Unknown:
      // Only the byte count is logged, not the line's content.
      logger::debug(kTarget, "CAS parse failed for line ({} bytes)", line.size());
      return std::nullopt;
    case ScaleFormat::CI2001A:
      reading = parse_ci2001a(line);
      break;
    case ScaleFormat::RiceLakeIQ:
      reading = parse_rice_lake_iq(line);
      break;
    default: {
      // The text parsers get the sanitised line. Sanitising keeps only ASCII
      // bytes, and UTF-8 decoding with replacement never changes an ASCII
      // byte, so sanitising the received bytes gives the same text as
      // sanitising their decoded form, without decoding.
      const std::string text = sanitize_line(line);
      switch (format) {
        case ScaleFormat::PRProtocol:
          reading = parse_pr_protocol(text);
          break;
        case ScaleFormat::ContinuousStandard:
          reading = parse_continuous_standard(text);
          break;
        case ScaleFormat::CIProtocol:
          reading = parse_ci_protocol(text);
          break;
        case ScaleFormat::ContinuousSimple:
          reading = parse_continuous_simple(text);
          break;
        default:
          reading = parse_generic(text);
          break;
      }
    }
  }
  if (!reading) return std::nullopt;
  // `raw` holds the received line decoded with replacement, not the sanitised text the parser saw.
  reading->raw = platform::utf8_lossy(line);
  reading->format = format;
  return reading;
}

}  // namespace serial_core
