// The CAS text formats written directly as their regular expressions.
#include "cas_regex_reference.hpp"

#include <boost/regex.hpp>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.hpp"
#include "serial_core/drivers/cas/cas_protocol.hpp"
#include "support/decimal_text.hpp"

namespace test_support::cas_reference {

namespace {

using serial_core::ScaleFormat;
using serial_core::ScaleReading;

// '^' anchors at the start of the text only, never after a line feed inside it.
constexpr auto kSyntax = boost::regex::perl | boost::regex::no_mod_m;
// Every search passes this flag too, so in no search can '^' match just after an embedded line
// feed.
constexpr auto kSearch = boost::match_single_line;

// The table is allocated once on first call and never freed, so it remains usable during static
// destruction; function-local static initialisation runs only once even when several threads call
// this.
const boost::regex& pattern(const char* text) {
  // One compiled pattern per distinct text, built once.
  static const auto* cache = new std::vector<std::pair<std::string, boost::regex>>{
      {"pr", boost::regex(R"(^(ST|US),\s*(NT|GS|TW),\s*[+-]\s*0\d)", kSyntax)},
      {"cs", boost::regex(R"(^(ST|US|OL),\s*(GS|NT|TW),)", kSyntax)},
      {"ci", boost::regex(R"(^W[+-]\d{6})", kSyntax)},
      {"simple", boost::regex(R"(^[+-]\s*\d+\.?\d*)", kSyntax)},
      {"generic", boost::regex(R"([+-]?\d+\.?\d*)", kSyntax)},
      {"p_pr", boost::regex(R"(^(ST|US),\s*(NT|GS|TW),\s*([+-])?\s*([\d.]+)\s*(\w*))", kSyntax)},
      {"p_cs", boost::regex(R"(^(ST|US|OL),\s*(GS|NT|TW),\s*([+-])?\s*([\d.]+)\s*(\w*))", kSyntax)},
      {"p_ci", boost::regex(R"(^W([+-])(\d{6}))", kSyntax)},
      {"p_simple", boost::regex(R"(^([+-])\s*([\d.]+)\s*(\w*))", kSyntax)},
      {"p_generic", boost::regex(R"((?i)([+-]?\d+\.?\d*)\s*(kg|lb|oz|g|t)?)", kSyntax)},
  };
  // Lookup is a linear scan comparing names by content, over the ten entries.
  for (const auto& [name, re] : *cache) {
    if (name == text) return re;
  }
  // Only the names written in this file reach here; an unknown name ends the process instead of
  // returning a pattern.
  std::abort();
}

// This is a search, not a full match: an anchored pattern must start at the text's start, while
// "generic" may match anywhere, so "abc 12" passes it.
bool search(const char* name, std::string_view text) {
  return boost::regex_search(text.begin(), text.end(), pattern(name), kSearch);
}

// Trimming comes before the search so that leading white space cannot defeat a '^' anchor.
bool test(const char* name, std::string_view line) {
  const std::string decoded = platform::utf8_lossy(line);
  return search(name, support::trim_white_space(decoded));
}

using Match = boost::match_results<std::string_view::const_iterator>;

// The match holds iterators into `text`, so text must outlive it; every caller copies groups out
// with str() straight away.
std::optional<Match> find(const char* name, std::string_view text) {
  Match m;
  if (!boost::regex_search(text.begin(), text.end(), m, pattern(name), kSearch)) return std::nullopt;
  return m;
}

// Stable and in range by default; status_line overrides both from the status field.
ScaleReading text_reading(double weight, std::string unit) {
  ScaleReading r;
  r.weight = weight;
  r.unit = std::move(unit);
  r.stable = true;
  r.in_range = true;
  return r;
}

// Groups are 1 status, 2 type, 3 optional sign, 4 digits and dots, 5 unit. A missing sign becomes
// "+". Example: "US,GS,- 1.50kg" gives "-1.50", weight -1.5, unit "kg", stable false. If
// read_decimal_number gives none for the joined text, no reading results.
std::optional<ScaleReading> status_line(const char* name, std::string_view text) {
  const auto m = find(name, text);
  if (!m) return std::nullopt;
  const std::string sign = (*m)[3].matched ? (*m)[3].str() : "+";
  const auto weight = support::read_decimal_number(sign + (*m)[4].str());
  if (!weight) return std::nullopt;
  ScaleReading r = text_reading(*weight, (*m)[5].str());
  // Only "ST" is stable and only "OL" is out of range; p_pr does not accept "OL", so PR readings
  // are always in range.
  r.stable = (*m)[1].str() == "ST";
  r.in_range = (*m)[1].str() != "OL";
  return r;
}

}  // namespace

bool pr_matches(std::string_view line) {
  return test("pr", line);
}
// A line that passes both patterns counts as PR only. "ST,GS,+012" passes pr (a zero after the
// sign), while "ST,GS,+512" passes only cs.
bool matches_continuous_standard(std::string_view line) {
  return test("cs", line) && !test("pr", line);
}
bool ci_matches(std::string_view line) {
  return test("ci", line);
}
bool continuous_simple_matches(std::string_view line) {
  return test("simple", line);
}
bool generic_matches(std::string_view line) {
  return test("generic", line);
}

std::optional<ScaleReading> parse_pr_protocol(std::string_view text) {
  return status_line("p_pr", text);
}
std::optional<ScaleReading> parse_continuous_standard(std::string_view text) {
  return status_line("p_cs", text);
}

// Sign and six digits are joined and divided by 1000: "W+012345" becomes 12345 / 1000 = 12.345,
// with an empty unit.
std::optional<ScaleReading> parse_ci_protocol(std::string_view text) {
  const auto m = find("p_ci", support::trim_white_space(text));
  if (!m) return std::nullopt;
  const auto weight = support::read_decimal_number((*m)[1].str() + (*m)[2].str());
  if (!weight) return std::nullopt;
  return text_reading(*weight / 1000.0, "");
}

// A sign is required; "+ 12.5 kg" gives 12.5 and unit "kg".
std::optional<ScaleReading> parse_continuous_simple(std::string_view text) {
  const auto m = find("p_simple", support::trim_white_space(text));
  if (!m) return std::nullopt;
  const auto weight = support::read_decimal_number((*m)[1].str() + (*m)[2].str());
  if (!weight) return std::nullopt;
  return text_reading(*weight, (*m)[3].str());
}

// The unanchored, case-insensitive search takes the first number in the text and an optional unit,
// kept as written: "Net 7.2 LB" gives 7.2 and "LB".
std::optional<ScaleReading> parse_generic(std::string_view text) {
  const auto m = find("p_generic", support::trim_white_space(text));
  if (!m) return std::nullopt;
  const auto weight = support::read_decimal_number((*m)[1].str());
  if (!weight) return std::nullopt;
  return text_reading(*weight, (*m)[2].matched ? (*m)[2].str() : "");
}

// The two byte-layout checks on the raw line run before any text pattern, and the first test that
// passes decides the format.
ScaleFormat detect_format(std::string_view line) {
  if (line.empty()) return ScaleFormat::Unknown;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(line[i]); };
  // Rice Lake IQ: at least 12 bytes, 0x02 first, byte 9 one of " GKLOT" and byte 10 'N' or 'G'.
  if (line.size() >= 12 && at(0) == 0x02 &&
      std::string_view(" GKLOT").find(line[9]) != std::string_view::npos &&
      (line[10] == 'N' || line[10] == 'G')) {
    return ScaleFormat::RiceLakeIQ;
  }
  // CI2001A: at least 22 bytes, commas at offsets 2, 5 and 8, byte 7 at or above 0x80, and a known
  // status and type in the first two fields.
  if (line.size() >= 22 && line[2] == ',' && line[5] == ',' && line[8] == ',' && at(7) >= 0x80) {
    const std::string status(line.substr(0, 2));
    const std::string type(line.substr(3, 2));
    if ((status == "OL" || status == "US" || status == "ST") &&
        (type == "GS" || type == "NT" || type == "TW")) {
      return ScaleFormat::CI2001A;
    }
  }
  // Each text test decodes and trims the raw line itself, in this order.
  if (pr_matches(line)) return ScaleFormat::PRProtocol;
  if (matches_continuous_standard(line)) return ScaleFormat::ContinuousStandard;
  if (ci_matches(line)) return ScaleFormat::CIProtocol;
  if (continuous_simple_matches(line)) return ScaleFormat::ContinuousSimple;
  if (generic_matches(line)) return ScaleFormat::Generic;
  return ScaleFormat::Unknown;
}

// The format is decided on the raw bytes; the two byte formats go to the CasProtocol parsers with
// those bytes, and the five text formats go to the pattern parsers here on sanitised text.
std::optional<ScaleReading> parse_bytes(std::string_view line) {
  const ScaleFormat format = detect_format(line);
  const std::string text = serial_core::CasProtocol::sanitize_line(platform::utf8_lossy(line));
  std::optional<ScaleReading> r;
  switch (format) {
    case ScaleFormat::Unknown:
      return std::nullopt;
    case ScaleFormat::CI2001A:
      r = serial_core::CasProtocol::parse_ci2001a(line);
      break;
    case ScaleFormat::RiceLakeIQ:
      r = serial_core::CasProtocol::parse_rice_lake_iq(line);
      break;
    case ScaleFormat::PRProtocol:
      r = parse_pr_protocol(text);
      break;
    case ScaleFormat::ContinuousStandard:
      r = parse_continuous_standard(text);
      break;
    case ScaleFormat::CIProtocol:
      r = parse_ci_protocol(text);
      break;
    case ScaleFormat::ContinuousSimple:
      r = parse_continuous_simple(text);
      break;
    case ScaleFormat::Generic:
      r = parse_generic(text);
      break;
  }
  // Raw text and format are filled in only on a successful parse; raw is the lossily decoded
  // original line, not the sanitised text.
  if (!r) return std::nullopt;
  r->raw.assign(platform::utf8_lossy(line));
  r->format = format;
  return r;
}

}  // namespace test_support::cas_reference
