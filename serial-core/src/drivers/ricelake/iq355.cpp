// The "ricelake.iq355" driver.
#include "serial_core/drivers/ricelake/iq355.hpp"

#include "serial_core/drivers/cas/cas_protocol.hpp"

namespace serial_core {

const DriverInfo& RiceLakeIq355Driver::info() {
  static const DriverInfo kInfo{
      .id = "ricelake.iq355",
      .name = "Rice Lake IQ+355",
      .vendor = "RICE LAKE",
      .candidate_configs = {{9600, 8, Parity::None, StopBits::One},
                            {9600, 8, Parity::Even, StopBits::One},
                            {19200, 8, Parity::None, StopBits::One}},
      .expected_frame_period_ms = std::chrono::milliseconds(100),
      .frame_delimiter = std::nullopt,
      .frame_payload_bytes = 0,
      .rejection_label = "ricelake.iq355",
  };
  return kInfo;
}

std::optional<ScaleReading> RiceLakeIq355Driver::parse_frame(std::string_view frame) {
  // The CAS parser reads this frame the same way (weight field trimmed before
  // the sign); the driver adds the raw text and the format itself.
  auto reading = CasProtocol::parse_rice_lake_iq(frame);
  if (!reading) return std::nullopt;
  reading->raw.assign_utf8_lossy(frame);
  reading->format = ScaleFormat::RiceLakeIQ;
  return reading;
}

std::uint8_t RiceLakeIq355Driver::sniff(std::string_view b) {
  if (b.size() < 12 || b[0] != 0x02) return 0;
  const bool unit = std::string_view(" GKLOT").find(b[9]) != std::string_view::npos;
  return unit && (b[10] == 'N' || b[10] == 'G') ? 3 : 0;
}

}  // namespace serial_core
