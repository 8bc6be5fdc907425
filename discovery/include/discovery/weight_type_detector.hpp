// The weight-type detector: whether the aligned frames report net, gross or tare weight.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "discovery/aligner.hpp"

namespace discovery {

/// Weight types known to discovery (codes as listed; not the codes of scale readings).
enum class DiscoveredWeightType { Net = 0, Gross = 1, Tare = 2, Unknown = 3 };

/// The name the draft driver uses: "Net", "Gross", "Tare" or "Unknown (no label observed)".
[[nodiscard]] std::string_view weight_type_name(DiscoveredWeightType type);

/// A weight label as written ("GS", "NT", "TW", "Net", "Bruto", ...) to its
/// type; anything else is Unknown.
[[nodiscard]] DiscoveredWeightType weight_type_from_label(std::string_view label);

/// The weight type found, how sure, and the column it was read from.
struct WeightTypeDetection {
  std::optional<std::size_t> column;  ///< Empty when the frames have no label column.
  double confidence = 0.0;            ///< 0 to 1.
  DiscoveredWeightType weight_type = DiscoveredWeightType::Unknown;
};

/// The `Label` columns, in column order.
[[nodiscard]] std::vector<const ColumnProfile*> label_columns(const AlignedFrames& aligned);

/// Reads the most frequent label of the `Label` column nearest to the weight
/// column (plain distance, the earlier on a tie).
[[nodiscard]] WeightTypeDetection detect_weight_type(const AlignedFrames& aligned, std::size_t weight_column);

}  // namespace discovery
