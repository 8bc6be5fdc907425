// Reads a capture back with a draft driver: does the draft read the frames it was
// built from as the pipeline read them?
#pragma once

#include <cstddef>
#include <string_view>

#include "discovery/synthesizer.hpp"

namespace discovery {

/// How a draft read a capture.
struct DraftCheck {
  std::size_t frames = 0;   ///< Frames the draft's framer cuts from the capture.
  std::size_t matched = 0;  ///< Frames its pattern matched and read as the pipeline did.
  std::size_t misread = 0;  ///< Frames its pattern matched but read another weight or unit.

  /// No frame misread, and at least the share of frames that the extractor asks of
  /// a weight column (`kMinWeightShare`) read right.
  [[nodiscard]] bool reads_capture() const;
};

/// Cuts the capture with the draft's framer and applies its decoder pattern to every
/// frame (Perl syntax, as the system applies patterns). A frame is read right when the
/// weight group gives the frame's weight token (the token in the draft's weight column,
/// blanks after a sign aside) to that token's precision, and the unit group, when the
/// draft has one, names the draft's unit. The first line of a line framing is left
/// out: the capture began at some moment inside the stream.
[[nodiscard]] DraftCheck check_draft(const SynthesizedDriver& draft, std::string_view capture);

}  // namespace discovery
