// The driver synthesizer: turns the findings of the discovery pipeline into a
// draft declarative driver document for a person to review.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/aligner.hpp"
#include "discovery/extractor.hpp"
#include "discovery/framer.hpp"
#include "discovery/unit_detector.hpp"
#include "discovery/weight_type_detector.hpp"

namespace discovery {

/// A draft driver: its id ("auto.synth.{port}.{timestamp}"), the document
/// (a generic JSON object, so its keys print sorted) and its confidence.
struct SynthesizedDriver {
  std::string id;
  nlohmann::json definition;
  double confidence = 0.0;  ///< 0 to 1.
  /// What the pipeline read the frames with, for checking the draft against them:
  /// the token column of the weight and the unit found.
  std::size_t weight_column = 0;
  Unit unit = Unit::unknown;
};

/// Builds the draft. `timestamp` is the UTC stamp "%Y_%m_%dT%H_%M_%S" of the
/// capture. Nothing when there are no rows or the last row has no token in
/// the weight column.
[[nodiscard]] std::optional<SynthesizedDriver> synthesize_driver(
    const FramingStrategy& strategy, const AlignedFrames& aligned, const WeightExtraction& weight,
    const UnitDetection& unit, const WeightTypeDetection& weight_type, std::string_view port,
    std::string_view timestamp);

/// ASCII letters and digits stay; every other character becomes one "_".
[[nodiscard]] std::string sanitize_id_part(std::string_view text);

/// The regular-expression group that captures the weight: an optional sign, which
/// some scales keep apart from the digits by blanks, digits and an optional fraction.
/// Every part is possessive, so a number once matched is never matched another way: a
/// backtracking engine could otherwise split one long digit run across several number
/// groups, or take "1,5" of a decimal comma as two columns where ", " separates them
/// (the blank after a separator may be missing), and a line that does not match would
/// cost time exponential in its number columns.
inline constexpr std::string_view kWeightGroup = R"(([-+]?+\s*+\d++(?:[.,]\d++)?+))";
/// The regular-expression group that captures the unit, in any letter case.
inline constexpr std::string_view kUnitGroup = "((?i:kg|kgs|lb|lbs|g|mg|oz|st|t))";
/// A number other than the weight that changes from frame to frame (captured by no group).
inline constexpr std::string_view kNumberPattern = R"([-+]?+\s*+\d++(?:[.,]\d++)?+)";

namespace detail {
/// The columns whose token changes from frame to frame, other than the weight's.
struct VaryingColumns {
  std::vector<std::size_t> numbers;  ///< Number columns.
  /// Text columns with the values the frames carry there, sorted.
  std::map<std::size_t, std::vector<std::string>> texts;
};

/// The decoder pattern of a frame's payload: its tokens in order, the weight
/// column as the weight group, the unit column (when given) as the unit group,
/// the `varying` number columns as numbers, the `varying` text columns as a choice
/// of their values, other tokens and every byte between tokens literally (escaped;
/// blanks as "\s*+", control bytes and bytes that are not UTF-8 as "\xHH").
[[nodiscard]] std::string build_pattern(std::string_view payload, std::size_t weight_column,
                                        std::optional<std::size_t> unit_column,
                                        const VaryingColumns& varying = {});
}  // namespace detail

}  // namespace discovery
