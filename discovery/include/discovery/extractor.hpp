// The weight extractor: picks the column of the aligned frames that carries
// the weight and reads the current weight from the most recent frame.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/aligner.hpp"

namespace discovery {

/// The share of the rows whose token must parse for a column to carry the weight.
inline constexpr double kMinWeightShare = 0.8;

/// The weight column and the newest weight found in it.
struct WeightExtraction {
  std::string raw;          ///< The weight token of the last frame.
  double value = 0.0;       ///< That token as a number.
  std::size_t column = 0;   ///< Index of the chosen column.
  double confidence = 0.0;  ///< The chosen column's score, 0 to 1.
};

/// Scores every numeric column (range, unit proximity, change, number format)
/// and reads the best one's token in the last row. Nothing for an empty table,
/// no column that parses in 80 % of the rows, or an unusable last token.
[[nodiscard]] std::optional<WeightExtraction> extract_weight(const AlignedFrames& aligned);

/// A token as a number: optional sign, digits with an optional fraction (a
/// comma counts as the point), optional exponent, or inf/infinity/nan in any
/// case. Nothing for markers ("OL", "UR", "OVER", "UNDER", runs of "-^_") and
/// for any other text. Numbers too large for a double become infinite.
[[nodiscard]] std::optional<double> parse_weight_value(std::string_view token);

/// The token with every "," replaced by ".".
[[nodiscard]] std::string comma_to_dot(std::string_view token);

/// The `Numeric` columns whose token parses as a weight in at least 80 % of the rows.
[[nodiscard]] std::vector<std::size_t> numeric_candidates(const AlignedFrames& aligned);

/// The column's finite weights in row order; rows whose token does not parse are left out.
[[nodiscard]] std::vector<double> column_values(const AlignedFrames& aligned, std::size_t column);

/// The column's tokens in row order.
[[nodiscard]] std::vector<std::string> column_raw_tokens(const AlignedFrames& aligned, std::size_t column);

/// Each value minus the one before it.
[[nodiscard]] std::vector<double> consecutive_diffs(const std::vector<double>& values);

/// Distance from a column to a unit column: twice the gap when the unit stands
/// before the column, the plain gap when it stands after.
[[nodiscard]] std::size_t unit_distance(std::size_t column, std::size_t unit_column);

/// The unit-proximity part of a column's score for a distance.
[[nodiscard]] double unit_proximity_score(std::size_t distance);

}  // namespace discovery
