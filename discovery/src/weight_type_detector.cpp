// The weight-type detector: the label column nearest to the weight.
#include "discovery/weight_type_detector.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "discovery/unit_detector.hpp"

namespace discovery {

std::string_view weight_type_name(DiscoveredWeightType type) {
  switch (type) {
    case DiscoveredWeightType::Net:
      return "Net";
    case DiscoveredWeightType::Gross:
      return "Gross";
    case DiscoveredWeightType::Tare:
      return "Tare";
    case DiscoveredWeightType::Unknown:
      break;
  }
  // Unknown is the only type whose text explains itself, since no label token mapped to a known
  // type.
  return "Unknown (no label observed)";
}

DiscoveredWeightType weight_type_from_label(std::string_view label) {
  using T = DiscoveredWeightType;
  // Matching below is exact and case-sensitive, and label tokens are not lowercased before lookup.
  // So "NET" and "Net" are recognised, but "net" gives Unknown.
  static constexpr std::array<std::pair<std::string_view, T>, 17> kLabels = {{
      {"GS", T::Gross},
      {"NT", T::Net},
      {"TW", T::Tare},
      {"Net", T::Net},
      {"NET", T::Net},
      {"Neto", T::Net},
      {"NETO", T::Net},
      {"Tare", T::Tare},
      {"TARE", T::Tare},
      {"Tara", T::Tare},
      {"TARA", T::Tare},
      {"Gross", T::Gross},
      {"GROSS", T::Gross},
      {"Bruto", T::Gross},
      {"BRUTO", T::Gross},
      {"Lordo", T::Gross},
      {"LORDO", T::Gross},
  }};
  for (const auto& [text, type] : kLabels) {
    if (text == label) return type;
  }
  return T::Unknown;
}

// The pointers refer into aligned.columns and are only valid while that object lives unchanged.
std::vector<const ColumnProfile*> label_columns(const AlignedFrames& aligned) {
  std::vector<const ColumnProfile*> out;
  for (const auto& profile : aligned.columns) {
    if (profile.kind == ColumnKind::Label) out.push_back(&profile);
  }
  return out;
}

// Unlike the unit detector, label columns on either side of the weight are considered.
WeightTypeDetection detect_weight_type(const AlignedFrames& aligned, std::size_t weight_column) {
  const auto candidates = label_columns(aligned);
  // With no label column, the default-constructed detection is returned.
  if (candidates.empty()) return WeightTypeDetection{};

  const ColumnProfile* chosen = nullptr;
  std::size_t chosen_distance = 0;
  for (const ColumnProfile* profile : candidates) {
    const std::size_t i = profile->index;
    // The distance is taken as an absolute difference without signed arithmetic, so no unsigned
    // underflow occurs. With labels at columns 1 and 5 and the weight at 3, both are at distance 2
    // and the first in column order (1) wins.
    const std::size_t d = i < weight_column ? weight_column - i : i - weight_column;
    if (chosen == nullptr || d < chosen_distance) {
      chosen = profile;
      chosen_distance = d;
    }
  }

  TokenCounts counts;
  for (const auto& row : aligned.rows) {
    if (chosen->index < row.size() && is_weight_label(row[chosen->index])) {
      // The token is counted exactly as it appears, because weight_type_from_label compares
      // case-sensitively.
      count_token(counts, row[chosen->index]);
    }
  }
  const auto top = most_frequent(counts);
  if (!top) return WeightTypeDetection{chosen->index, 0.0, DiscoveredWeightType::Unknown};
  // Confidence is the winning label's share of all rows, with the row count raised to at least 1
  // so an empty input cannot divide by zero.
  const double confidence =
      static_cast<double>(top->second) / static_cast<double>(std::max<std::size_t>(aligned.rows.size(), 1));
  return WeightTypeDetection{chosen->index, confidence, weight_type_from_label(top->first)};
}

}  // namespace discovery
