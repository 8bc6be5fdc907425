// The "ricelake.iq355" driver: the continuous STX frame of the Rice Lake IQ+355.
#pragma once

#include "serial_core/drivers/builtin_driver.hpp"

namespace serial_core {

class RiceLakeIq355Driver : public LineDriver {
 public:
  /// One frame (terminator removed) to a reading with `raw` and format
  /// RiceLakeIQ, or nothing: fewer than 12 bytes, no STX first, a weight field
  /// that is not valid UTF-8 or not a number once trimmed and signed.
  /// Thread safety: any thread.
  [[nodiscard]] static std::optional<ScaleReading> parse_frame(std::string_view frame);

  [[nodiscard]] std::string id() const override;
  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string vendor() const override;
  [[nodiscard]] std::vector<SerialConfig> candidate_configs() const override;
  [[nodiscard]] std::uint32_t expected_frame_period_ms() const override;
  [[nodiscard]] std::optional<std::uint8_t> frame_delimiter() const override;
  /// 3 for bytes shaped like a frame (STX, unit letter at 9, 'N' or 'G' at 10), else 0.
  [[nodiscard]] std::uint8_t sniff(std::string_view bytes) const override;
  [[nodiscard]] std::optional<ScaleReading> parse_bytes(std::string_view bytes) const override;

 protected:
  [[nodiscard]] std::string rejection_text(std::size_t line_bytes) const override;
};

}  // namespace serial_core
