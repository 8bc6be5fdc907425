// The discovery pipeline entry: from captured bytes to a draft driver.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/synthesizer.hpp"

namespace discovery {

/// Feeds the capture to a `StreamFramer` in 64-byte chunks until a framing is
/// accepted, then aligns its sample frames, extracts the weight, detects the
/// unit and weight type and synthesizes the draft. Nothing when no framing
/// is accepted, no weight column is found or no draft can be built; bytes
/// after the chunk that locked the framer are never looked at.
/// Thread safety: pure; may run on any thread.
[[nodiscard]] std::optional<SynthesizedDriver> discover(std::string_view capture, std::string_view port,
                                                        std::string_view timestamp);

/// The UTC stamp "%Y_%m_%dT%H_%M_%S" of a moment, e.g. 2026_08_14T09_05_07.
[[nodiscard]] std::string discovery_timestamp(std::chrono::system_clock::time_point now);

}  // namespace discovery
