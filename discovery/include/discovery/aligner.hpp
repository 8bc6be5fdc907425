// The frame aligner: strips the delimiters of the sample frames, splits each
// payload into number and text tokens and classifies every token column.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/framer.hpp"

namespace discovery {

/// What a token column holds.
enum class ColumnKind { Numeric = 0, Unit = 1, Label = 2, Constant = 3, Text = 4 };

/// One token column of the aligned frames.
struct ColumnProfile {
  std::vector<std::string> samples;  ///< The column's first three tokens (fewer if it has fewer).
  std::size_t index = 0;             ///< Column number, from 0.
  double confidence = 0.0;           ///< 0 to 1.
  ColumnKind kind = ColumnKind::Text;
};

/// The sample frames as a table: column i is the i-th token of every row that
/// has more than i tokens.
struct AlignedFrames {
  std::vector<ColumnProfile> columns;          ///< One per column, in column order.
  std::vector<std::vector<std::string>> rows;  ///< Per frame, its tokens (UTF-8 text).
  std::vector<Bytes> payloads;                 ///< Per frame, its payload without delimiters.
  std::size_t frame_count = 0;                 ///< The number of frames given.
};

/// Strips, tokenizes and classifies the frames of one framing.
[[nodiscard]] AlignedFrames align_frames(const std::vector<Bytes>& frames, const FramingStrategy& strategy);

/// The frame without its delimiters (a view into `frame`).
[[nodiscard]] std::string_view strip_delimiters(std::string_view frame, const FramingStrategy& strategy);

/// Splits a payload into number and text tokens; tokens are never empty and are
/// decoded as UTF-8 with invalid sequences replaced by U+FFFD.
[[nodiscard]] std::vector<std::string> tokenize_payload(std::string_view payload);

/// A token and the bytes of the payload it was read from: [begin, end).
struct TokenSpan {
  std::string text;
  std::size_t begin = 0;
  std::size_t end = 0;
};

/// `tokenize_payload` with each token's place in the payload. A token's bytes may
/// hold blanks its text does not: those between a sign and its digits.
[[nodiscard]] std::vector<TokenSpan> tokenize_payload_spans(std::string_view payload);

/// A plain number (optional sign, digits, at most one "." or ","), or an
/// overload/underload marker ("OL", "UR", "OVER", "UNDER", runs of "-^_").
[[nodiscard]] bool is_numeric_token(std::string_view token);

/// One of kg, kgs, lb, lbs, g, mg, oz, st, t, ignoring ASCII letter case.
[[nodiscard]] bool is_unit_token(std::string_view token);

/// One of the net/gross/tare labels, case as written ("GS", "NT", "Net", "Bruto", ...).
[[nodiscard]] bool is_weight_label(std::string_view token);

namespace detail {
/// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
/// ASCII letters lower-cased; every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);
}  // namespace detail

}  // namespace discovery
