// Fuzz target: the discovery pipeline on arbitrary captured bytes. Every
// confidence of every stage is a number from 0 to 1, and a draft serialises
// to JSON that reads back unchanged.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/pipeline.hpp"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}

void check_confidence(double value) {
  check(std::isfinite(value) && value >= 0.0 && value <= 1.0);
}

constexpr std::string_view kPort = "COM7";
constexpr std::string_view kTimestamp = "2026_08_14T09_05_07";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace discovery;
  const std::string_view capture(reinterpret_cast<const char*>(data), size);
  const auto draft = discover(capture, kPort, kTimestamp);

  // The same stages one by one, so the intermediate findings can be checked.
  StreamFramer framer;
  std::optional<FramingResult> framing;
  for (std::size_t pos = 0; pos < capture.size() && !framing; pos += 64) {
    framing = framer.feed(capture.substr(pos, std::min<std::size_t>(64, capture.size() - pos)));
    check(framer.buffer().size() <= StreamFramer::kMaxBuffer);
  }
  if (!framing) {
    check(!draft);
    return 0;
  }
  check_confidence(framing->confidence);
  check(framing->confidence >= StreamFramer::kMinConfidence);
  check(!framing->sample_frames.empty() && framing->sample_frames.size() <= 5);

  const AlignedFrames aligned = align_frames(framing->sample_frames, framing->strategy);
  check(aligned.rows.size() == aligned.frame_count);
  for (const auto& column : aligned.columns) check_confidence(column.confidence);
  const auto weight = extract_weight(aligned);
  if (!weight) {
    check(!draft);
    return 0;
  }
  check_confidence(weight->confidence);
  const UnitDetection unit = detect_unit(aligned, weight->column);
  check_confidence(unit.confidence);
  const WeightTypeDetection weight_type = detect_weight_type(aligned, weight->column);
  check_confidence(weight_type.confidence);

  const auto expected =
      synthesize_driver(framing->strategy, aligned, *weight, unit, weight_type, kPort, kTimestamp);
  check(expected.has_value() == draft.has_value());
  if (!draft) return 0;
  check_confidence(draft->confidence);
  check(draft->id == expected->id && draft->definition == expected->definition);
  // A draft is written to disk as JSON; the strict writer throws on text that
  // is not valid UTF-8, which would end the caller.
  const std::string text = draft->definition.dump(2);
  check(nlohmann::json::parse(text) == draft->definition);
  return 0;
}
