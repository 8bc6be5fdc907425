// The unit detector: which unit the weight of the aligned frames is given in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/aligner.hpp"

namespace discovery {

/// Units known to discovery (codes as listed; not the codes of scale readings).
enum class Unit { kg = 0, lb = 1, g = 2, mg = 3, oz = 4, st = 5, t = 6, unknown = 7 };

/// A lower-case unit token to its unit: "kg"/"kgs", "lb"/"lbs", "g", "mg",
/// "oz", "st", "t"; anything else is unknown.
[[nodiscard]] Unit unit_from_token(std::string_view token);

/// The name the draft driver uses: "kg", "lb", ..., "unknown".
[[nodiscard]] std::string_view unit_name(Unit unit);

/// The unit found, how sure, and the column it was read from.
struct UnitDetection {
  std::optional<std::size_t> column;  ///< Empty when no unit column was found.
  double confidence = 0.0;            ///< 0 to 1.
  Unit unit = Unit::unknown;
};

/// Token counts in the order the tokens were first met.
using TokenCounts = std::vector<std::pair<std::string, std::size_t>>;

/// Adds one occurrence of `token` to the counts.
void count_token(TokenCounts& counts, std::string token);

/// The token with the highest count and that count; among equal counts the
/// token met first. Nothing for empty counts.
[[nodiscard]] std::optional<std::pair<std::string, std::size_t>> most_frequent(const TokenCounts& counts);

/// The `Unit` columns, in column order.
[[nodiscard]] std::vector<const ColumnProfile*> unit_columns(const AlignedFrames& aligned);

/// Reads the unit from the nearest `Unit` column after the weight column; without
/// one, `detect_unit_anywhere` after the weight column. A unit is written after
/// its number: a letter before the weight ("ST", "T") is a status or a label.
[[nodiscard]] UnitDetection detect_unit(const AlignedFrames& aligned, std::size_t weight_column);

/// The most frequent unit token of all rows (only those after `weight_column` when
/// given), its share of all tokens, no column.
[[nodiscard]] UnitDetection detect_unit_anywhere(const std::vector<std::vector<std::string>>& rows,
                                                 std::optional<std::size_t> weight_column = std::nullopt);

}  // namespace discovery
