// The stream framer: finds how captured traffic is cut into frames (terminated
// lines or STX-delimited blocks) and locks onto the first framing it trusts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace discovery {

/// Raw bytes as received, one char per byte.
using Bytes = std::string;

/// The line ends a `Terminator` framing cuts on.
enum class TerminatorKind { Cr, Lf, CrLf };

/// The bytes of a terminator kind: "\r", "\n" or "\r\n".
[[nodiscard]] std::string_view terminator_bytes(TerminatorKind kind);

/// How frames are cut: ending with a terminator (which belongs to the frame),
/// or running from a start byte to the next end byte, both included.
struct FramingStrategy {
  enum class Kind { Terminator, StartEnd };

  Kind kind = Kind::Terminator;
  TerminatorKind terminator = TerminatorKind::CrLf;  ///< Meaningful for `Terminator` only.
  std::uint8_t start = 0;                            ///< Meaningful for `StartEnd` only.
  std::uint8_t end = 0;                              ///< Meaningful for `StartEnd` only.

  [[nodiscard]] static FramingStrategy terminated(TerminatorKind kind) {
    return FramingStrategy{Kind::Terminator, kind, 0, 0};
  }
  [[nodiscard]] static FramingStrategy start_end(std::uint8_t start_byte, std::uint8_t end_byte) {
    return FramingStrategy{Kind::StartEnd, TerminatorKind::CrLf, start_byte, end_byte};
  }
  bool operator==(const FramingStrategy& other) const = default;
};

/// The framing the framer accepted, delivered once.
struct FramingResult {
  std::vector<Bytes> sample_frames;  ///< The first frames (at most 5), delimiters included.
  FramingStrategy strategy;
  double confidence = 0.0;  ///< The score limited to 1.0.
};

/// One scored way of cutting a window, inside the analysis.
struct FramingCandidate {
  std::vector<Bytes> frames;  ///< After scoring: the first 5 frames only.
  FramingStrategy strategy;
  double score = 0.0;  ///< Not limited; up to 1.03 (`Terminator`) or 1.08 (`StartEnd`).
};

/// Incremental framer over a bounded window of the capture.
/// Thread safety: none; one framer belongs to one `discover` call.
class StreamFramer {
 public:
  static constexpr double kMinConfidence = 0.8;
  static constexpr std::size_t kAnalyseEvery = 128;
  static constexpr std::size_t kMaxBuffer = 16384;

  StreamFramer();

  /// Appends a chunk (dropping the oldest bytes beyond the window size) and
  /// analyses the window once 128 or more bytes came in since the last
  /// analysis. Answers the result on the one call that locks the framer;
  /// nothing on every other call, and nothing at all once locked.
  [[nodiscard]] std::optional<FramingResult> feed(std::string_view chunk);

  [[nodiscard]] const Bytes& buffer() const { return buffer_; }
  [[nodiscard]] bool locked() const { return locked_; }

 private:
  Bytes buffer_;
  std::size_t since_analysis_ = 0;
  bool locked_ = false;
};

/// Shannon entropy of the window in bits per byte (0 for an empty window).
[[nodiscard]] double shannon_entropy(std::string_view window);

/// Tries the five framings (CRLF, CR, LF, STX..CR, STX..ETX) on the window and
/// answers the best one when its score, limited to 1.0, reaches `min_confidence`.
[[nodiscard]] std::optional<FramingResult> analyze_framing(std::string_view window, double min_confidence);

/// The window cut as `strategy` cuts it: every line with its terminator, or every
/// start byte through the next end byte. Bytes before a start byte and an unfinished
/// last frame belong to no frame.
[[nodiscard]] std::vector<std::string_view> cut_frames(std::string_view window, const FramingStrategy& strategy);

/// Cuts the window at every terminator; four or more frames are scored.
[[nodiscard]] std::optional<FramingCandidate> split_terminated_frames(std::string_view window,
                                                                      TerminatorKind kind);

/// Cuts STX..`end` blocks out of the window; four or more frames are scored.
[[nodiscard]] std::optional<FramingCandidate> split_stx_frames(std::string_view window, std::uint8_t end);

/// Scores a cut of the window; the candidate keeps the first 5 frames as samples.
[[nodiscard]] FramingCandidate score_framing(std::string_view window, const FramingStrategy& strategy,
                                             std::span<const std::string_view> frames);

namespace detail {
/// Offset of the leftmost match of "[+-]?\d{1,6}\.?\d*" in the frame, if any.
[[nodiscard]] std::optional<std::size_t> leftmost_number_offset(std::string_view frame);
}  // namespace detail

}  // namespace discovery
