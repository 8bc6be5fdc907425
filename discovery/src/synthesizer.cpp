// The driver synthesizer: the draft's id, decoder pattern, document and confidence.
#include "discovery/synthesizer.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace discovery {
namespace {

using nlohmann::json;

constexpr std::string_view kRegexSpecials = "\\.^$|?*+()[]{}";

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The parentheses of `gap`, each escaped, in order.
std::string escaped_parentheses(std::string_view gap) {
  std::string out;
  for (char c : gap) {
    if (c == '(' || c == ')') {
      out.push_back('\\');
      out.push_back(c);
    }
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
  // unit column; the decoder's group numbers follow the pattern's order, so a
  // unit written before the weight is group 1 and the weight group 2.
  const bool unit_in_pattern = unit.column && *unit.column < last_row.size() && *unit.column != weight.column;
  const bool unit_first = unit_in_pattern && *unit.column < weight.column;
  json fields = json::array();
  fields.push_back({{"group", unit_first ? 2 : 1}, {"name", "weight"}});
  if (unit_in_pattern) fields.push_back({{"group", unit_first ? 1 : 2}, {"name", "unit"}});

  json decoder = json::object();
  decoder["fields"] = std::move(fields);
  decoder["pattern"] = detail::build_pattern(last_row, last_payload, weight.column,
                                             unit_in_pattern ? unit.column : std::nullopt);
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

  return SynthesizedDriver{id, std::move(doc), confidence};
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

std::string escape_regex(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kRegexSpecials.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string build_pattern(const std::vector<std::string>& tokens, std::string_view payload,
                          std::size_t weight_column, std::optional<std::size_t> unit_column) {
  std::string pattern = R"(^\s*)";
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (k == weight_column) {
      pattern += kWeightGroup;
    } else if (unit_column && k == *unit_column) {
      pattern += kUnitGroup;
    } else {
      pattern += escape_regex(tokens[k]);
    }
    if (k + 1 < tokens.size()) {
      pattern += R"(\s*)";
      // Parentheses between this token and the next, as the payload writes them.
      const std::size_t here = payload.find(tokens[k]);
      if (here == std::string_view::npos) continue;
      const std::size_t after = here + tokens[k].size();
      const std::size_t next = payload.find(tokens[k + 1], after);
      if (next == std::string_view::npos) continue;
      pattern += escaped_parentheses(payload.substr(after, next - after));
    } else {
      const std::size_t here = payload.rfind(tokens[k]);
      if (here == std::string_view::npos) continue;
      const std::string tail = escaped_parentheses(payload.substr(here + tokens[k].size()));
      if (!tail.empty()) pattern += R"(\s*)" + tail;
    }
  }
  pattern += R"(\s*$)";
  return pattern;
}

}  // namespace detail
}  // namespace discovery
