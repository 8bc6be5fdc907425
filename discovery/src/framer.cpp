// The stream framer: windowing, the five candidate framings and their scores.
#include "discovery/framer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace discovery {
namespace {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::size_t kMinFrames = 4;
constexpr std::size_t kSampleFrames = 5;
constexpr std::size_t kMinStxWindow = 32;
constexpr double kMinDelimiterShare = 0.03;

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_printable(std::uint8_t b) {
  return (b >= 0x20 && b <= 0x7E) || b == 0x09 || b == 0x0A || b == 0x0D;
}

double share_of(std::string_view window, std::uint8_t value) {
  const auto count = std::count(window.begin(), window.end(), static_cast<char>(value));
  return static_cast<double>(count) / static_cast<double>(window.size());
}

// Coefficient of variation of the frame lengths (population deviation over
// mean); infinite when there is nothing to measure.
double length_cv(std::span<const std::string_view> frames) {
  if (frames.empty()) return std::numeric_limits<double>::infinity();
  const auto n = static_cast<double>(frames.size());
  double sum = 0.0;
  for (const auto& f : frames) sum += static_cast<double>(f.size());
  const double mean = sum / n;
  if (mean == 0.0) return std::numeric_limits<double>::infinity();
  double squares = 0.0;
  for (const auto& f : frames) {
    const double d = static_cast<double>(f.size()) - mean;
    squares += d * d;
  }
  return std::sqrt(squares / n) / mean;
}

// Whether three or more frames carry their first number at (nearly) the same
// offset: the longest run of sorted offsets with neighbours less than 3 apart.
bool numbers_line_up(std::span<const std::string_view> frames) {
  std::vector<std::size_t> offsets;
  for (const auto& f : frames) {
    if (auto off = detail::leftmost_number_offset(f)) offsets.push_back(*off);
  }
  if (offsets.size() < 3) return false;
  std::sort(offsets.begin(), offsets.end());
  std::size_t best = 1;
  std::size_t run = 1;
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    run = (offsets[i] - offsets[i - 1] < 3) ? run + 1 : 1;
    best = std::max(best, run);
  }
  return best >= 3;
}

}  // namespace

std::string_view terminator_bytes(TerminatorKind kind) {
  switch (kind) {
    case TerminatorKind::Cr:
      return "\r";
    case TerminatorKind::Lf:
      return "\n";
    case TerminatorKind::CrLf:
      break;
  }
  return "\r\n";
}

StreamFramer::StreamFramer() {
  buffer_.reserve(4096);
}

std::optional<FramingResult> StreamFramer::feed(std::string_view chunk) {
  if (chunk.empty() || locked_) return std::nullopt;
  const std::size_t received = chunk.size();
  // A chunk larger than the whole window leaves only its own newest bytes;
  // everything older falls out of the window.
  if (chunk.size() >= kMaxBuffer) {
    buffer_.clear();
    chunk = chunk.substr(chunk.size() - kMaxBuffer);
  } else if (buffer_.size() + chunk.size() > kMaxBuffer) {
    buffer_.erase(0, buffer_.size() + chunk.size() - kMaxBuffer);
  }
  buffer_.append(chunk);

  since_analysis_ += received;
  if (since_analysis_ < kAnalyseEvery) return std::nullopt;
  since_analysis_ = 0;
  auto result = analyze_framing(buffer_, kMinConfidence);
  if (result) locked_ = true;
  return result;
}

double shannon_entropy(std::string_view window) {
  if (window.empty()) return 0.0;
  std::array<std::size_t, 256> counts{};
  for (char c : window) ++counts[static_cast<std::uint8_t>(c)];
  const auto total = static_cast<double>(window.size());
  double entropy = 0.0;
  for (std::size_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / total;
    entropy -= p * std::log2(p);
  }
  return entropy;
}

std::optional<FramingResult> analyze_framing(std::string_view window, double min_confidence) {
  if (window.empty()) return std::nullopt;
  // Near-constant traffic (idle lines, one repeated byte) carries no protocol.
  if (shannon_entropy(window) < 1.0) return std::nullopt;

  const std::array<std::optional<FramingCandidate>, 5> candidates = {
      split_terminated_frames(window, TerminatorKind::CrLf),
      split_terminated_frames(window, TerminatorKind::Cr),
      split_terminated_frames(window, TerminatorKind::Lf),
      split_stx_frames(window, kCr),
      split_stx_frames(window, kEtx),
  };
  const FramingCandidate* best = nullptr;
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    // Strictly greater only: on a tie the earlier candidate (CRLF before LF) stays,
    // except that STX..ETX beats STX..CR: blocks sent as STX ... ETX CR cut alike
    // both ways, and only the ETX cut leaves no ETX glued to the last field.
    const bool etx_tie = best != nullptr && candidate->score == best->score &&
                         candidate->strategy == FramingStrategy::start_end(kStx, kEtx) &&
                         best->strategy == FramingStrategy::start_end(kStx, kCr);
    if (best == nullptr || candidate->score > best->score || etx_tie) best = &*candidate;
  }
  if (best == nullptr) return std::nullopt;
  const double confidence = std::min(best->score, 1.0);
  if (confidence < min_confidence) return std::nullopt;
  return FramingResult{best->frames, best->strategy, confidence};
}

std::vector<std::string_view> cut_frames(std::string_view window, const FramingStrategy& strategy) {
  std::vector<std::string_view> frames;
  std::size_t pos = 0;
  if (strategy.kind == FramingStrategy::Kind::Terminator) {
    const std::string_view term = terminator_bytes(strategy.terminator);
    for (std::size_t hit; (hit = window.find(term, pos)) != std::string_view::npos;) {
      frames.push_back(window.substr(pos, hit + term.size() - pos));
      pos = hit + term.size();
    }
    return frames;
  }
  while (pos < window.size()) {
    const std::size_t start = window.find(static_cast<char>(strategy.start), pos);
    if (start == std::string_view::npos) break;
    const std::size_t stop = window.find(static_cast<char>(strategy.end), start + 1);
    if (stop == std::string_view::npos) break;
    frames.push_back(window.substr(start, stop + 1 - start));
    pos = stop + 1;
  }
  return frames;
}

std::optional<FramingCandidate> split_terminated_frames(std::string_view window, TerminatorKind kind) {
  const auto strategy = FramingStrategy::terminated(kind);
  const auto frames = cut_frames(window, strategy);
  if (frames.size() < kMinFrames) return std::nullopt;
  return score_framing(window, strategy, frames);
}

std::optional<FramingCandidate> split_stx_frames(std::string_view window, std::uint8_t end) {
  if (window.size() < kMinStxWindow) return std::nullopt;
  if (share_of(window, kStx) < kMinDelimiterShare || share_of(window, end) < kMinDelimiterShare) {
    return std::nullopt;
  }
  const auto strategy = FramingStrategy::start_end(kStx, end);
  const auto frames = cut_frames(window, strategy);
  if (frames.size() < kMinFrames) return std::nullopt;
  return score_framing(window, strategy, frames);
}

FramingCandidate score_framing(std::string_view window, const FramingStrategy& strategy,
                               std::span<const std::string_view> frames) {
  const std::size_t n = frames.size();
  const double cv = length_cv(frames);
  const bool cv_finite = std::isfinite(cv);
  const bool start_end = strategy.kind == FramingStrategy::Kind::StartEnd;

  double score = static_cast<double>(std::min<std::size_t>(n, 5)) / 5.0 * 0.30;
  if (cv_finite) score += std::max(0.0, 1.0 - std::min(cv / 0.3, 1.0)) * 0.25;
  if (!start_end || (strategy.start == kStx && (strategy.end == kEtx || strategy.end == kCr))) {
    score += 0.20;
  }
  if (cv_finite) score += std::max(0.0, 1.0 - std::min(cv / 0.1, 1.0)) * 0.15;
  if (n >= 3 && numbers_line_up(frames)) score += 0.10;
  if (start_end) {
    score += 0.05;
    const bool all_start = std::all_of(frames.begin(), frames.end(), [](std::string_view f) {
      return !f.empty() && static_cast<std::uint8_t>(f.front()) == kStx;
    });
    if (all_start) score += 0.03;
  } else if (!window.empty()) {
    const auto printable = std::count_if(window.begin(), window.end(),
                                         [](char c) { return is_printable(static_cast<std::uint8_t>(c)); });
    if (static_cast<double>(printable) / static_cast<double>(window.size()) > 0.8) score += 0.03;
  }

  FramingCandidate candidate;
  candidate.strategy = strategy;
  candidate.score = score;
  const std::size_t keep = std::min(n, kSampleFrames);
  candidate.frames.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) candidate.frames.emplace_back(frames[i]);
  return candidate;
}

namespace detail {

std::optional<std::size_t> leftmost_number_offset(std::string_view frame) {
  // The leftmost match of [+-]?\d{1,6}\.?\d* starts at the first digit, or at a
  // sign directly followed by a digit, whichever comes first; matched by hand
  // so that no regex engine runs over arbitrary serial bytes.
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (is_ascii_digit(frame[i])) return i;
    if ((frame[i] == '+' || frame[i] == '-') && i + 1 < frame.size() && is_ascii_digit(frame[i + 1]))
      return i;
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace discovery
