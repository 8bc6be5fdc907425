// The draft check: the draft's framer and pattern over the whole capture.
#include "discovery/draft_check.hpp"

#include <algorithm>
#include <boost/regex.hpp>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "discovery/aligner.hpp"
#include "discovery/extractor.hpp"
#include "discovery/framer.hpp"
#include "discovery/unit_detector.hpp"

namespace discovery {
namespace {

struct Decoder {
  FramingStrategy strategy;
  std::size_t max_frame_bytes = 0;
  boost::regex pattern;
  int weight_group = 0;
  int unit_group = 0;  ///< 0: the draft reads no unit.
};

std::optional<TerminatorKind> terminator_kind(std::string_view bytes) {
  if (bytes == "\r\n") return TerminatorKind::CrLf;
  if (bytes == "\r") return TerminatorKind::Cr;
  if (bytes == "\n") return TerminatorKind::Lf;
  return std::nullopt;
}

// The draft's framer and decoder; nothing when the document lacks a part of them.
std::optional<Decoder> decoder_of(const nlohmann::json& doc) {
  try {
    Decoder d;
    const auto& framer = doc.at("framer");
    d.max_frame_bytes = framer.at("max_frame_bytes").get<std::size_t>();
    if (framer.at("type").get<std::string>() == "line") {
      const auto kind = terminator_kind(framer.at("terminator").get<std::string>());
      if (!kind) return std::nullopt;
      d.strategy = FramingStrategy::terminated(*kind);
    } else {
      d.strategy = FramingStrategy::start_end(framer.at("stx").get<std::uint8_t>(),
                                              framer.at("end").get<std::uint8_t>());
    }
    const auto& decoder = doc.at("decoder");
    d.pattern = boost::regex(decoder.at("pattern").get<std::string>(), boost::regex::perl);
    for (const auto& field : decoder.at("fields")) {
      const auto name = field.at("name").get<std::string>();
      if (name == "weight") d.weight_group = field.at("group").get<int>();
      if (name == "unit") d.unit_group = field.at("group").get<int>();
    }
    if (d.weight_group <= 0) return std::nullopt;
    return d;
  } catch (const std::exception&) {
    // A document of another shape, or a pattern the engine refuses: it reads nothing.
    return std::nullopt;
  }
}

// The capture cut as the draft's framer cuts it. The capture began somewhere inside
// the stream: the first line of a line framing is most likely the tail of a frame.
std::vector<std::string_view> frames_of(std::string_view capture, const FramingStrategy& strategy) {
  auto frames = cut_frames(capture, strategy);
  if (strategy.kind == FramingStrategy::Kind::Terminator && frames.size() > 1) frames.erase(frames.begin());
  return frames;
}

// Half a unit of the last decimal place the token writes: 12.50 gives 0.005, 12 gives 0.5.
double half_last_place(std::string_view token) {
  const std::size_t point = token.find_first_of(".,");
  const auto decimals = point == std::string_view::npos ? 0 : token.size() - point - 1;
  return 0.5 * std::pow(10.0, -static_cast<double>(decimals));
}

std::string without_blanks(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\t'; });
  return text;
}

enum class Reading { NoMatch, Right, Wrong };

Reading read_frame(const Decoder& d, std::string_view frame, const SynthesizedDriver& draft) {
  if (frame.size() > d.max_frame_bytes) return Reading::NoMatch;
  const std::string_view payload = strip_delimiters(frame, d.strategy);
  boost::match_results<std::string_view::const_iterator> m;
  try {
    if (!boost::regex_search(payload.begin(), payload.end(), m, d.pattern)) return Reading::NoMatch;
  } catch (const std::runtime_error&) {
    // The engine gives up on a pattern too costly for this input: no reading.
    return Reading::NoMatch;
  }
  if (static_cast<std::size_t>(d.weight_group) >= m.size() || !m[d.weight_group].matched) {
    return Reading::Wrong;
  }
  const auto tokens = tokenize_payload(payload);
  if (draft.weight_column >= tokens.size()) return Reading::Wrong;
  const std::string& token = tokens[draft.weight_column];
  const auto expected = parse_weight_value(token);
  const auto got = parse_weight_value(without_blanks(m[d.weight_group].str()));
  if (!expected || !got || !std::isfinite(*expected) || !std::isfinite(*got) ||
      std::abs(*got - *expected) > half_last_place(token)) {
    return Reading::Wrong;
  }
  if (d.unit_group > 0) {
    if (static_cast<std::size_t>(d.unit_group) >= m.size() || !m[d.unit_group].matched) return Reading::Wrong;
    if (unit_from_token(detail::ascii_lower(m[d.unit_group].str())) != draft.unit) return Reading::Wrong;
  }
  return Reading::Right;
}

}  // namespace

bool DraftCheck::reads_capture() const {
  return cut == Cut::None && frames > 0 && misread == 0 &&
         static_cast<double>(matched) >= kMinWeightShare * static_cast<double>(frames);
}

DraftCheck check_draft(const SynthesizedDriver& draft, std::string_view capture,
                       const BeforeFrame& before_frame, std::chrono::nanoseconds budget) {
  DraftCheck check;
  const auto decoder = decoder_of(draft.definition);
  if (!decoder) return check;
  const auto frames = frames_of(capture, decoder->strategy);
  check.frames = frames.size();
  const auto start = std::chrono::steady_clock::now();
  for (const auto frame : frames) {
    // A frame, once begun, is read to its end: the check can only end between frames.
    if (before_frame && !before_frame()) {
      check.cut = DraftCheck::Cut::Stopped;
      break;
    }
    if (std::chrono::steady_clock::now() - start >= budget) {
      check.cut = DraftCheck::Cut::OutOfTime;
      break;
    }
    ++check.checked;
    switch (read_frame(*decoder, frame, draft)) {
      case Reading::Right:
        ++check.matched;
        break;
      case Reading::Wrong:
        ++check.misread;
        break;
      case Reading::NoMatch:
        break;
    }
  }
  return check;
}

}  // namespace discovery
