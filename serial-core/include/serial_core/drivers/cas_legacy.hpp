// The "cas.legacy" driver: the CAS family read through the combined CAS line parser.
#pragma once

#include "serial_core/drivers/builtin_driver.hpp"

namespace serial_core {

/// A thin wrapper around CasProtocol::parse_bytes.
class CasLegacyDriver : public LineDriver {
 public:
  [[nodiscard]] std::string id() const override;
  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string vendor() const override;
  [[nodiscard]] std::vector<SerialConfig> candidate_configs() const override;
  [[nodiscard]] std::uint32_t expected_frame_period_ms() const override;
  [[nodiscard]] std::optional<std::uint8_t> frame_delimiter() const override;
  /// 1 for any bytes: the combined parser is the fallback for every line.
  [[nodiscard]] std::uint8_t sniff(std::string_view bytes) const override;
  [[nodiscard]] std::optional<ScaleReading> parse_bytes(std::string_view bytes) const override;

 protected:
  [[nodiscard]] std::string rejection_text(std::size_t line_bytes) const override;
};

}  // namespace serial_core
