// Reads a capture back with a draft driver: does the draft read the frames it was
// built from as the pipeline read them?
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "discovery/synthesizer.hpp"

namespace discovery {

/// How a draft read a capture.
struct DraftCheck {
  /// Why the check ended before the last frame, if it did.
  enum class Cut {
    None,       ///< Every frame was read.
    Stopped,    ///< The caller asked to stop.
    OutOfTime,  ///< The time allowed for the whole check ran out.
  };

  std::size_t frames = 0;   ///< Frames the draft's framer cuts from the capture.
  std::size_t checked = 0;  ///< Frames the pattern was applied to: all of them unless cut short.
  std::size_t matched = 0;  ///< Frames its pattern matched and read as the pipeline did.
  std::size_t misread = 0;  ///< Frames its pattern matched but read another weight or unit.
  Cut cut = Cut::None;

  /// Every frame checked, none misread, and at least the share of frames that the
  /// extractor asks of a weight column (`kMinWeightShare`) read right.
  [[nodiscard]] bool reads_capture() const;
};

/// Called before each frame of the check; answering false stops the check there.
using BeforeFrame = std::function<bool()>;

/// No limit on the time of a check.
inline constexpr std::chrono::nanoseconds kNoCheckBudget = std::chrono::nanoseconds::max();

/// Cuts the capture with the draft's framer and applies its decoder pattern to every
/// frame (Perl syntax, as the system applies patterns). A frame is read right when the
/// weight group gives the frame's weight token (the token in the draft's weight column,
/// blanks after a sign aside) to that token's precision, and the unit group, when the
/// draft has one, names the draft's unit. The first line of a line framing is left
/// out: the capture began at some moment inside the stream.
///
/// `before_frame`, when set, is called before each frame (a caller beats its heartbeat
/// there and may stop the check); `budget` bounds the time of the whole check, looked at
/// before each frame. A check cut short by either says so in `cut` and reads no capture.
[[nodiscard]] DraftCheck check_draft(const SynthesizedDriver& draft, std::string_view capture,
                                     const BeforeFrame& before_frame = {},
                                     std::chrono::nanoseconds budget = kNoCheckBudget);

}  // namespace discovery
