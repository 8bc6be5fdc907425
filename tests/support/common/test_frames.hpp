// Byte input that several unit tests build alike: Rice Lake frames for the parsers and drivers,
// aligned frame tables and reproducible noise for the discovery stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/aligner.hpp"

namespace test_support {

/// A Rice Lake IQ frame: STX (or `first`), polarity, 7-byte field, unit letter, G/N, status.
[[nodiscard]] inline std::string rice_lake_frame(char polarity, std::string_view field, char unit,
                                                 char gross_net, char status, char first = '\x02') {
  std::string frame(1, first);
  frame.push_back(polarity);
  frame.append(field);
  frame.push_back(unit);
  frame.push_back(gross_net);
  frame.push_back(status);
  return frame;
}

/// The payloads as CR LF frames; frames without a terminator keep all their bytes, so the
/// payloads are the table's rows as given.
[[nodiscard]] inline discovery::AlignedFrames aligned_table(const std::vector<discovery::Bytes>& payloads) {
  return discovery::align_frames(payloads,
                                 discovery::FramingStrategy::terminated(discovery::TerminatorKind::CrLf));
}

/// A row of `columns` numbers with a decimal comma and ", " between them ("1,1, 2,4, 3,7"),
/// each column's digits moved on by `seed`.
[[nodiscard]] inline std::string decimal_comma_row(int columns, int seed = 0) {
  std::string row;
  for (int k = 0; k < columns; ++k) {
    if (k > 0) row += ", ";
    row += std::to_string((k + seed) % 10) + "," + std::to_string((3 * k + seed) % 10);
  }
  return row;
}

/// Reproducible binary noise: the raw mt19937 sequence is fixed by the standard.
[[nodiscard]] inline discovery::Bytes noise_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  discovery::Bytes out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

}  // namespace test_support
