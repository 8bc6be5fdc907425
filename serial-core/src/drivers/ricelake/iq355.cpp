// The "ricelake.iq355" driver.
#include "serial_core/drivers/ricelake/iq355.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"
#include "serial_core/cas_protocol.hpp"

namespace serial_core {

std::optional<ScaleReading> RiceLakeIq355Driver::parse_frame(std::string_view frame) {
  // The CAS parser reads this frame the same way (weight field trimmed before
  // the sign); the driver adds the raw text and the format itself.
  auto reading = CasProtocol::parse_rice_lake_iq(frame);
  if (!reading) return std::nullopt;
  reading->raw = platform::utf8_lossy(frame);
  reading->format = ScaleFormat::RiceLakeIQ;
  return reading;
}

std::string RiceLakeIq355Driver::id() const {
  return "ricelake.iq355";
}
std::string RiceLakeIq355Driver::name() const {
  return "Rice Lake IQ+355";
}
std::string RiceLakeIq355Driver::vendor() const {
  return "RICE LAKE";
}

std::vector<SerialConfig> RiceLakeIq355Driver::candidate_configs() const {
  return {{9600, 8, "None", "1"}, {9600, 8, "Even", "1"}, {19200, 8, "None", "1"}};
}

std::uint32_t RiceLakeIq355Driver::expected_frame_period_ms() const {
  return 100;
}
std::optional<std::uint8_t> RiceLakeIq355Driver::frame_delimiter() const {
  return std::nullopt;
}

std::uint8_t RiceLakeIq355Driver::sniff(std::string_view b) const {
  if (b.size() < 12 || b[0] != 0x02) return 0;
  const bool unit = std::string_view(" GKLOT").find(b[9]) != std::string_view::npos;
  return unit && (b[10] == 'N' || b[10] == 'G') ? 3 : 0;
}

std::optional<ScaleReading> RiceLakeIq355Driver::parse_bytes(std::string_view bytes) const {
  return parse_frame(bytes);
}

std::string RiceLakeIq355Driver::rejection_text(std::size_t line_bytes) const {
  return fmt::format("ricelake.iq355 rejected {}B", line_bytes);
}

}  // namespace serial_core
