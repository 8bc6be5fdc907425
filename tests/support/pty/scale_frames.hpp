// The wire frames of the simulated scales: CAS text lines, Rice Lake STX frames, Keli '=' frames.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

enum class FrameFormat {
  Cas,       ///< "ST,GS,+  12.34kg" CR LF ("US" while unstable)
  RiceLake,  ///< STX, polarity, 7-character weight, unit letter, 'G', status, CR LF
  Keli,      ///< '=' and the 7-character signed weight reversed, e.g. "=43.2100"
  Raw,       ///< the simulator's raw frame bytes, sent as they are
};

/// Parses "cas", "ricelake", "keli" or "raw"; false for anything else.
[[nodiscard]] bool parse_frame_format(std::string_view text, FrameFormat& format);

/// One frame of the format for a reading. `unit` is the CAS unit text; the
/// Rice Lake frame uses its first letter upper-cased; Keli frames carry no unit.
[[nodiscard]] std::string make_frame(FrameFormat format, double weight, bool stable, std::string_view unit);

}  // namespace test_support
