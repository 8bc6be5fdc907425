// The "cas.legacy" driver.
#include "serial_core/drivers/cas/cas_legacy.hpp"

namespace serial_core {

const DriverInfo& CasLegacyDriver::info() {
  static const DriverInfo kInfo{
      .id = "cas.legacy",
      .name = "CAS family (legacy combined parser)",
      .vendor = "CAS",
      .candidate_configs =
          {
              {9600, 8, "None", "1"},
              {9600, 8, "Even", "1"},
              {9600, 8, "Odd", "1"},
              {9600, 8, "None", "2"},
              {9600, 7, "Even", "1"},
              {9600, 7, "Odd", "1"},
              {9600, 7, "None", "1"},
          },
      .expected_frame_period_ms = 500,
      .frame_delimiter = std::nullopt,
      .frame_payload_bytes = 0,
      .rejection_label = "CasProtocol::parse_bytes",
  };
  return kInfo;
}

std::uint8_t CasLegacyDriver::sniff(std::string_view) {
  return 1;
}

}  // namespace serial_core
