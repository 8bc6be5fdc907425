// The scale core's door into protocol discovery: a port no driver recognises is
// recorded and, when the pipeline proposes a confident draft driver, the draft is
// written as a JSON file for a person to review.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "serial_core/scale_detector.hpp"
#include "serial_core/serial_config.hpp"

namespace serial_core {

/// The detector recognised the port on its second run; the result holds the open port.
struct DiscoveryKnown {
  std::unique_ptr<DetectionResult> result;
};

/// A draft driver file was written.
struct DiscoverySynthesized {
  std::string path;
  /// The number of bytes captured.
  std::size_t bytes = 0;
};

/// Nothing was written: the port failed to open, stayed silent, nothing usable was found,
/// the draft was not confident enough, or the file could not be written.
struct DiscoveryNoSynthesis {};

/// What the bridge answers to the scan.
using DiscoveryOutcome = std::variant<DiscoveryKnown, DiscoverySynthesized, DiscoveryNoSynthesis>;

/// Probes the port once more and, when it is still not recognised, records its traffic for
/// `capture_ms` with `capture_config`, runs the discovery pipeline over it and writes a
/// confident draft into `declarative_dir`. Honours `detector.keep_running`.
/// Thread safety: runs on the caller's thread; takes no lock of the scale manager.
[[nodiscard]] DiscoveryOutcome probe_with_discovery(const DetectorConfig& detector, const std::string& port,
                                                    const std::string& declarative_dir,
                                                    std::uint32_t capture_ms,
                                                    const SerialConfig& capture_config);

}  // namespace serial_core
