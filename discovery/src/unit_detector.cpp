// The unit detector: the nearest unit column, or unit tokens anywhere.
#include "discovery/unit_detector.hpp"

#include <algorithm>

#include "discovery/extractor.hpp"

namespace discovery {
namespace {

// A zero total is treated as 1, so the division never divides by zero. Each caller's count is at
// most its total, so the share stays between 0 and 1.
double share(std::size_t count, std::size_t total) {
  return static_cast<double>(count) / static_cast<double>(std::max<std::size_t>(total, 1));
}

}  // namespace

// The match is exact and case-sensitive. Callers lowercase tokens with ascii_lower first, so a
// frame's "KG" or "LBS" still maps to kg or lb.
Unit unit_from_token(std::string_view token) {
  if (token == "kg" || token == "kgs") return Unit::kg;
  if (token == "lb" || token == "lbs") return Unit::lb;
  if (token == "g") return Unit::g;
  if (token == "mg") return Unit::mg;
  if (token == "oz") return Unit::oz;
  if (token == "st") return Unit::st;
  if (token == "t") return Unit::t;
  return Unit::unknown;
}

std::string_view unit_name(Unit unit) {
  switch (unit) {
    case Unit::kg:
      return "kg";
    case Unit::lb:
      return "lb";
    case Unit::g:
      return "g";
    case Unit::mg:
      return "mg";
    case Unit::oz:
      return "oz";
    case Unit::st:
      return "st";
    case Unit::t:
      return "t";
    case Unit::unknown:
      break;
  }
  return "unknown";
}

// A linear search that keeps tokens in the order they were first seen. That order decides ties in
// most_frequent.
void count_token(TokenCounts& counts, std::string token) {
  auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == token; });
  if (it != counts.end()) {
    ++it->second;
  } else {
    counts.emplace_back(std::move(token), 1);
  }
}

// The strict ">" lets the earliest entry win a tie: with [("kg",2),("lb",2)] the result is kg. An
// empty list gives nullopt.
std::optional<std::pair<std::string, std::size_t>> most_frequent(const TokenCounts& counts) {
  const std::pair<std::string, std::size_t>* best = nullptr;
  for (const auto& entry : counts) {
    if (best == nullptr || entry.second > best->second) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// The pointers refer into aligned.columns and are only usable while that object lives unchanged.
std::vector<const ColumnProfile*> unit_columns(const AlignedFrames& aligned) {
  std::vector<const ColumnProfile*> out;
  for (const auto& profile : aligned.columns) {
    if (profile.kind == ColumnKind::Unit) out.push_back(&profile);
  }
  return out;
}

UnitDetection detect_unit(const AlignedFrames& aligned, std::size_t weight_column) {
  auto candidates = unit_columns(aligned);
  // Only unit columns strictly after the weight are kept. The synthesizer relies on this ordering
  // to number the weight group 1 and the unit group 2. If none are left, every cell after the
  // weight is searched instead.
  std::erase_if(candidates, [&](const ColumnProfile* p) { return p->index <= weight_column; });
  if (candidates.empty()) return detect_unit_anywhere(aligned.rows, weight_column);

  // The same distance as the extractor's unit proximity.
  const ColumnProfile* chosen = nullptr;
  std::size_t chosen_distance = 0;
  for (const ColumnProfile* profile : candidates) {
    const std::size_t d = unit_distance(weight_column, profile->index);
    // The strict "<" keeps the earlier candidate when two are at the same distance.
    if (chosen == nullptr || d < chosen_distance) {
      chosen = profile;
      chosen_distance = d;
    }
  }

  TokenCounts counts;
  for (const auto& row : aligned.rows) {
    // Rows too short to reach the column, and cells that are not unit tokens, add nothing to the
    // count. They still count in the denominator below.
    if (chosen->index < row.size() && is_unit_token(row[chosen->index])) {
      count_token(counts, detail::ascii_lower(row[chosen->index]));
    }
  }
  const auto top = most_frequent(counts);
  // A unit column was found, but no row carried a unit token there. The column is still reported,
  // with zero confidence.
  if (!top) return UnitDetection{chosen->index, 0.0, Unit::unknown};
  // Confidence is the share of all rows carrying the winning token. For example, "kg" in 4 of 5
  // rows gives 0.8.
  return UnitDetection{chosen->index, share(top->second, aligned.rows.size()), unit_from_token(top->first)};
}

UnitDetection detect_unit_anywhere(const std::vector<std::vector<std::string>>& rows,
                                   std::optional<std::size_t> weight_column) {
  TokenCounts counts;
  std::size_t walked = 0;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Every cell is counted before the weight-column skip, so cells at or before the weight
      // dilute the share. Two rows of 3 cells, weight at column 0 and "kg" at column 2, give 2/6 ≈
      // 0.33.
      ++walked;
      if (weight_column && i <= *weight_column) continue;
      if (is_unit_token(row[i])) count_token(counts, detail::ascii_lower(row[i]));
    }
  }
  const auto top = most_frequent(counts);
  // No single column was chosen, so the column is left empty.
  if (!top) return UnitDetection{std::nullopt, 0.0, Unit::unknown};
  return UnitDetection{std::nullopt, share(top->second, walked), unit_from_token(top->first)};
}

}  // namespace discovery
