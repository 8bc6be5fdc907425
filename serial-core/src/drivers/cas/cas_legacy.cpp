// The "cas.legacy" driver.
#include "serial_core/drivers/cas/cas_legacy.hpp"

namespace serial_core {

// Built once, on the first call, and shared by reference afterwards. The seven settings are all at
// 9600 baud and match serial_candidates(1) in both content and order. The 500 ms frame period
// comes with no frame delimiter and a payload length of 0.
const DriverInfo& CasLegacyDriver::info() {
  static const DriverInfo kInfo{
      .id = "cas.legacy",
      .name = "CAS family (legacy combined parser)",
      .vendor = "CAS",
      .candidate_configs =
          {
              {9600, 8, Parity::None, StopBits::One},
              {9600, 8, Parity::Even, StopBits::One},
              {9600, 8, Parity::Odd, StopBits::One},
              {9600, 8, Parity::None, StopBits::Two},
              {9600, 7, Parity::Even, StopBits::One},
              {9600, 7, Parity::Odd, StopBits::One},
              {9600, 7, Parity::None, StopBits::One},
          },
      .expected_frame_period_ms = std::chrono::milliseconds(500),
      .frame_delimiter = std::nullopt,
      .frame_payload_bytes = 0,
      .rejection_label = "CasProtocol::parse_bytes",
  };
  return kInfo;
}

// Returns 1 for any input, including empty text, without looking at the bytes.
std::uint8_t CasLegacyDriver::sniff(std::string_view) {
  return 1;
}

}  // namespace serial_core
