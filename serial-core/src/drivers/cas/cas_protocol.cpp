// The CAS line protocol: format decision, sanitising and the entry point.
// The parsers of the single formats are in cas_parsers.cpp.
#include "serial_core/drivers/cas/cas_protocol.hpp"

#include "serial_core/drivers/cas/ci.hpp"
#include "serial_core/drivers/cas/continuous_simple.hpp"
#include "serial_core/drivers/cas/continuous_standard.hpp"
#include "serial_core/drivers/cas/generic.hpp"
#include "serial_core/drivers/cas/pr.hpp"
#include "support/logger.hpp"
#include "text_scan.hpp"

namespace serial_core {

namespace {

constexpr std::string_view kTarget = "serial_core::cas_protocol";
constexpr char kStx = 0x02;

bool is_rice_lake_frame(std::string_view b) {
  if (b.size() < 12 || b[0] != kStx) return false;
  const std::string_view units = " GKLOT";
  return units.find(b[9]) != std::string_view::npos && (b[10] == 'N' || b[10] == 'G');
}

bool is_ci2001a_line(std::string_view b) {
  if (b.size() < CasProtocol::kCi2001aMinBytes || b[2] != ',' || b[5] != ',' || b[8] != ',') return false;
  if (static_cast<unsigned char>(b[7]) < 0x80) return false;
  using cas::detail::pair_at;
  return (pair_at(b, 0, "OL") || pair_at(b, 0, "US") || pair_at(b, 0, "ST")) &&
         (pair_at(b, 3, "GS") || pair_at(b, 3, "NT") || pair_at(b, 3, "TW"));
}

ScaleFormat detect_text_format(std::string_view trimmed) {
  if (cas::detail::pr_matches_text(trimmed)) return ScaleFormat::PRProtocol;
  if (cas::detail::matches_continuous_standard_text(trimmed)) return ScaleFormat::ContinuousStandard;
  if (cas::detail::ci_matches_text(trimmed)) return ScaleFormat::CIProtocol;
  if (cas::detail::continuous_simple_matches_text(trimmed)) return ScaleFormat::ContinuousSimple;
  if (cas::detail::generic_matches_text(trimmed)) return ScaleFormat::Generic;
  return ScaleFormat::Unknown;
}

ScaleFormat detect(std::string_view line) {
  if (line.empty()) return ScaleFormat::Unknown;
  if (is_rice_lake_frame(line)) return ScaleFormat::RiceLakeIQ;
  if (is_ci2001a_line(line)) return ScaleFormat::CI2001A;
  return detect_text_format(cas::detail::TestText(line).trimmed());
}

// The reading of a line of a known format, built in place (every branch
// returns its parser's result as it comes).
std::optional<ScaleReading> parse_as(ScaleFormat format, std::string_view line) {
  switch (format) {
    case ScaleFormat::CI2001A:
      return CasProtocol::parse_ci2001a(line);
    case ScaleFormat::RiceLakeIQ:
      return CasProtocol::parse_rice_lake_iq(line);
    default:
      break;
  }
  // The text parsers get the sanitised line. Sanitising keeps only ASCII
  // bytes, and UTF-8 decoding with replacement never changes an ASCII byte,
  // so sanitising the received bytes gives the same text as sanitising their
  // decoded form, without decoding.
  return cas::detail::with_sanitized(line, [format](std::string_view text) {
    switch (format) {
      case ScaleFormat::PRProtocol:
        return CasProtocol::parse_pr_protocol(text);
      case ScaleFormat::ContinuousStandard:
        return CasProtocol::parse_continuous_standard(text);
      case ScaleFormat::CIProtocol:
        return CasProtocol::parse_ci_protocol(text);
      case ScaleFormat::ContinuousSimple:
        return CasProtocol::parse_continuous_simple(text);
      default:
        return CasProtocol::parse_generic(text);
    }
  });
}

}  // namespace

ScaleFormat CasProtocol::detect_format(std::string_view line) {
  return detect(line);
}

std::string CasProtocol::sanitize_line(std::string_view text) {
  std::string out(text.size(), '\0');
  out.resize(cas::detail::sanitize_into(text, out.data()));
  return out;
}

std::optional<ScaleReading> CasProtocol::parse_bytes(std::string_view line) {
  const ScaleFormat format = detect(line);
  if (format == ScaleFormat::Unknown) {
    support::logger::debug(kTarget, "CAS parse failed for line ({} bytes)", line.size());
    return std::nullopt;
  }
  std::optional<ScaleReading> reading = parse_as(format, line);
  if (reading) {
    reading->raw.assign_utf8_lossy(line);
    reading->format = format;
  }
  return reading;
}

}  // namespace serial_core
