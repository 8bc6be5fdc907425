// The discovery bridge (placeholder until the capture and the draft writer land):
// only the detector's second run.
#include "serial_core/discovery_bridge.hpp"

namespace serial_core {

DiscoveryOutcome probe_with_discovery(const DetectorConfig& detector, const std::string& port,
                                      const std::string& /*declarative_dir*/, std::uint32_t /*capture_ms*/,
                                      const SerialConfig& /*capture_config*/) {
  auto result = probe_port(detector, port);
  if (result) return DiscoveryKnown{std::make_unique<DetectionResult>(std::move(*result))};
  return DiscoveryNoSynthesis{};
}

}  // namespace serial_core
