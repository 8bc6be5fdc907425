// The "cas.legacy" driver.
#include "serial_core/drivers/cas_legacy.hpp"

#include <fmt/format.h>

#include "serial_core/cas_protocol.hpp"

namespace serial_core {

// The id "cas.legacy" is the key other code uses to tell this driver apart.
std::string CasLegacyDriver::id() const {
  return "cas.legacy";
}
std::string CasLegacyDriver::name() const {
  return "CAS family (legacy combined parser)";
}
std::string CasLegacyDriver::vendor() const {
  return "CAS";
}

// Seven settings, all at 9600 baud: 8 data bits with no, even or odd parity, 8 bits with two stop
// bits, and 7 bits with each parity.
std::vector<SerialConfig> CasLegacyDriver::candidate_configs() const {
  return {
      {9600, 8, "None", "1"}, {9600, 8, "Even", "1"}, {9600, 8, "Odd", "1"},  {9600, 8, "None", "2"},
      {9600, 7, "Even", "1"}, {9600, 7, "Odd", "1"},  {9600, 7, "None", "1"},
  };
}

std::uint32_t CasLegacyDriver::expected_frame_period_ms() const {
  return 500;
}
std::optional<std::uint8_t> CasLegacyDriver::frame_delimiter() const {
  return std::nullopt;
}
// Sniff gives 1 for any bytes at all, whatever they hold.
std::uint8_t CasLegacyDriver::sniff(std::string_view) const {
  return 1;
}

// A line is handed whole to the CAS parser, which works out the format itself.
std::optional<ScaleReading> CasLegacyDriver::parse_bytes(std::string_view bytes) const {
  return CasProtocol::parse_bytes(bytes);
}

// For a 12-byte line the text reads "CasProtocol::parse_bytes rejected 12B".
std::string CasLegacyDriver::rejection_text(std::size_t line_bytes) const {
  return fmt::format("CasProtocol::parse_bytes rejected {}B", line_bytes);
}

}  // namespace serial_core
