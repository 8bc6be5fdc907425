// The discovery pipeline: framer, aligner, extractor, detectors, synthesizer.
#include "discovery/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace discovery {
namespace {
// Size of each slice of the capture handed to the framer. The fuzz target replays the framer with
// the same 64-byte slices, so it sees the framer in the same states as this loop does.
constexpr std::size_t kChunk = 64;
}  // namespace

std::optional<SynthesizedDriver> discover(std::string_view capture, std::string_view port,
                                          std::string_view timestamp) {
  StreamFramer framer;
  std::optional<FramingResult> framing;
  // Feeding stops at the first slice after which the framer reports a framing, and the bytes after
  // that slice are never read. For example, a 200-byte capture is fed as 64, 64, 64 and then 8
  // bytes.
  for (std::size_t pos = 0; pos < capture.size() && !framing; pos += kChunk) {
    framing = framer.feed(capture.substr(pos, std::min(kChunk, capture.size() - pos)));
  }
  // A capture the framer never settles on yields no draft, just as a framing with no weight column
  // does below.
  if (!framing) return std::nullopt;

  const AlignedFrames aligned = align_frames(framing->sample_frames, framing->strategy);
  const auto weight = extract_weight(aligned);
  if (!weight) return std::nullopt;
  const UnitDetection unit = detect_unit(aligned, weight->column);
  const WeightTypeDetection weight_type = detect_weight_type(aligned, weight->column);
  return synthesize_driver(framing->strategy, aligned, *weight, unit, weight_type, port, timestamp);
}

std::string discovery_timestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Flooring to days splits the instant into a calendar date and the time elapsed since midnight.
  // Both are counted from the system clock's epoch.
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(now - day)};
  // Underscores separate the parts instead of dashes and colons, for example
  // "2026_08_14T09_05_07".
  return fmt::format("{:04}_{:02}_{:02}T{:02}_{:02}_{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace discovery
