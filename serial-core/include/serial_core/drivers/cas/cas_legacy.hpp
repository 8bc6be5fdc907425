// The "cas.legacy" driver: the CAS family read through the combined CAS line parser.
#pragma once

#include <cstdint>
#include <string_view>

#include "serial_core/drivers/scale_driver.hpp"

namespace serial_core {

/// A thin wrapper around CasProtocol::parse_bytes, which is its parser.
/// Thread safety: any thread.
struct CasLegacyDriver {
  [[nodiscard]] static const DriverInfo& info();
  /// 1 for any bytes: the combined parser is the fallback for every line.
  [[nodiscard]] static std::uint8_t sniff(std::string_view bytes);
};

}  // namespace serial_core
