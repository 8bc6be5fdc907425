// The driver synthesizer: the draft's id, decoder pattern, document and confidence.
#include "discovery/synthesizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "support/utf8.hpp"

namespace discovery {
namespace {

using nlohmann::json;

constexpr std::string_view kRegexSpecials = "\\.^$|?*+()[]{}";

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Possessive, as the number groups: blanks never give back what a following part could take.
constexpr std::string_view kBlanks = R"(\s*+)";

bool is_regex_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void append_blanks(std::string& out) {
  // An escaped "+" ends in "\+", so only appended blanks end in "\s*+".
  if (!out.ends_with(kBlanks)) out += kBlanks;
}

void append_hex(std::string& out, unsigned char byte) {
  out += fmt::format("\\x{:02X}", byte);
}

// The bytes as the pattern must match them: runs of blanks as "\s*+" (padding
// moves with the width of a number), regex specials escaped, control bytes and
// bytes that are not UTF-8 as "\xHH" (the draft stays valid JSON text), other
// characters as they are.
void append_literal(std::string& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    const auto b = static_cast<unsigned char>(c);
    if (is_regex_blank(c)) {
      append_blanks(out);
      ++i;
    } else if (b < 0x20 || b == 0x7F) {
      append_hex(out, b);
      ++i;
    } else if (b < 0x80) {
      if (kRegexSpecials.find(c) != std::string_view::npos) out.push_back('\\');
      out.push_back(c);
      ++i;
    } else {
      const auto step = support::decode_utf8_at(bytes, i);
      if (step.valid) {
        out.append(bytes.substr(i, step.length));
      } else {
        for (std::size_t k = 0; k < step.length; ++k)
          append_hex(out, static_cast<unsigned char>(bytes[i + k]));
      }
      i += step.length;
    }
  }
}

// The most values a text column that changes from frame to frame is written with; a
// column with more (a free text, a clock) stays the last frame's literal.
constexpr std::size_t kMaxTextValues = 8;

// The columns of the last row, other than the weight, whose token is not the same in
// every frame: a status digit, a counter or a stability flag (ST/US) written literally
// would match only the frames that happen to carry that one value. Number columns
// become numbers, text columns the values the frames carry.
detail::VaryingColumns varying_columns(const AlignedFrames& aligned, std::size_t weight_column) {
  detail::VaryingColumns out;
  const auto& last = aligned.rows.back();
  for (std::size_t k = 0; k < last.size(); ++k) {
    if (k == weight_column) continue;
    const bool varies = std::any_of(aligned.rows.begin(), aligned.rows.end(),
                                    [&](const auto& row) { return k < row.size() && row[k] != last[k]; });
    if (!varies) continue;
    if (parse_weight_value(last[k])) {
      out.numbers.push_back(k);
      continue;
    }
    // Sorted, so that a rescan that sees the values in another order writes the same draft.
    std::set<std::string> values;
    for (const auto& row : aligned.rows) {
      if (k < row.size()) values.insert(row[k]);
    }
    if (values.size() <= kMaxTextValues)
      out.texts.emplace(k, std::vector<std::string>(values.begin(), values.end()));
  }
  return out;
}

json framer_object(const FramingStrategy& strategy) {
  json framer = json::object();
  if (strategy.kind == FramingStrategy::Kind::Terminator) {
    framer["max_frame_bytes"] = 128;
    framer["terminator"] = std::string(terminator_bytes(strategy.terminator));
    framer["type"] = "line";
  } else {
    framer["end"] = static_cast<int>(strategy.end);
    framer["max_frame_bytes"] = 128;
    framer["stx"] = static_cast<int>(strategy.start);
    framer["type"] = "stx_cr";
  }
  return framer;
}

}  // namespace

std::optional<SynthesizedDriver> synthesize_driver(const FramingStrategy& strategy,
                                                   const AlignedFrames& aligned,
                                                   const WeightExtraction& weight, const UnitDetection& unit,
                                                   const WeightTypeDetection& weight_type,
                                                   std::string_view port, std::string_view timestamp) {
  const std::string id = fmt::format("auto.synth.{}.{}", sanitize_id_part(port), sanitize_id_part(timestamp));
  if (aligned.rows.empty()) return std::nullopt;
  const auto& last_row = aligned.rows.back();
  if (weight.column >= last_row.size()) return std::nullopt;
  const std::string_view last_payload =
      aligned.payloads.empty() ? std::string_view{} : std::string_view{aligned.payloads.back()};

  // The unit group only stands in the pattern when the last frame reaches the
  // unit column; the unit detector only takes a unit that follows the weight, so
  // the weight is group 1 and the unit group 2.
  const bool unit_in_pattern = unit.column && *unit.column < last_row.size() && *unit.column > weight.column;
  json fields = json::array();
  fields.push_back({{"group", 1}, {"name", "weight"}});
  if (unit_in_pattern) fields.push_back({{"group", 2}, {"name", "unit"}});

  json decoder = json::object();
  decoder["fields"] = std::move(fields);
  decoder["pattern"] =
      detail::build_pattern(last_payload, weight.column, unit_in_pattern ? unit.column : std::nullopt,
                            varying_columns(aligned, weight.column));
  decoder["type"] = "regex";

  const double confidence = 0.5 * weight.confidence + 0.3 * unit.confidence + 0.2 * weight_type.confidence;
  const bool line = strategy.kind == FramingStrategy::Kind::Terminator;

  json doc = json::object();
  doc["brand"] = "AUTO";
  doc["candidate_configs"] =
      json::array({{{"baud_rate", 9600}, {"data_bits", 8}, {"parity", "None"}, {"stop_bits", "1"}}});
  doc["checksum"] = {{"type", "none"}};
  doc["confidence"] = confidence;
  doc["decoder"] = std::move(decoder);
  doc["display_name"] = fmt::format("Auto-discovered ({} / {})", port, timestamp);
  doc["enabled"] = false;
  doc["error_handling"] = {{"invalid_markers", json::array()},
                           {"motion_markers", json::array()},
                           {"overload_markers", json::array({"OL", "^^^^^^^^"})}};
  doc["framer"] = framer_object(strategy);
  doc["id"] = id;
  doc["model"] = line ? "synth-line" : "synth-stx";
  doc["notes"] = fmt::format(
      "Auto-synthesized {}. port={} ts={} weight_type={} unit={} sample_count={}. Review and promote to "
      "VERIFIED only after soak + field-test.",
      id, port, timestamp, weight_type_name(weight_type.weight_type), unit_name(unit.unit),
      aligned.frame_count);
  doc["spec_status"] = "DRAFT";
  doc["timeouts"] = {{"discovery_timeout_ms", 3000},
                     {"expected_frame_period_ms", 200},
                     {"read_timeout_ms", 500},
                     {"silence_timeout_secs", 30}};

  return SynthesizedDriver{id, std::move(doc), confidence, weight.column, unit.unit};
}

std::string sanitize_id_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(is_ascii_alnum(c) ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" per character outside ASCII, however many bytes its UTF-8 takes; an invalid
    // sequence counts as the one replacement character a decoder makes of it.
    out.push_back('_');
    i += support::decode_utf8_at(text, i).length;
  }
  return out;
}

namespace detail {

std::string build_pattern(std::string_view payload, std::size_t weight_column,
                          std::optional<std::size_t> unit_column, const VaryingColumns& varying) {
  std::string pattern = "^";
  std::size_t pos = 0;
  const auto spans = tokenize_payload_spans(payload);
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const TokenSpan& span = spans[k];
    append_blanks(pattern);
    append_literal(pattern, payload.substr(pos, span.begin - pos));
    if (k == weight_column) {
      pattern += kWeightGroup;
    } else if (unit_column && k == *unit_column) {
      pattern += kUnitGroup;
    } else if (std::find(varying.numbers.begin(), varying.numbers.end(), k) != varying.numbers.end()) {
      pattern += kNumberPattern;
    } else if (const auto texts = varying.texts.find(k); texts != varying.texts.end()) {
      pattern += "(?:";
      for (std::size_t i = 0; i < texts->second.size(); ++i) {
        if (i > 0) pattern += '|';
        append_literal(pattern, texts->second[i]);
      }
      pattern += ')';
    } else {
      append_literal(pattern, payload.substr(span.begin, span.end - span.begin));
    }
    pos = span.end;
  }
  append_blanks(pattern);
  append_literal(pattern, payload.substr(pos));
  append_blanks(pattern);
  pattern += "$";
  return pattern;
}

}  // namespace detail
}  // namespace discovery
