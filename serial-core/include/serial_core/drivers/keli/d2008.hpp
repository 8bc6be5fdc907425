// The "keli.d2008" driver: the classic continuous output of the Keli D2008,
// frames of '=' and seven characters holding the weight reversed.
#pragma once

#include "serial_core/drivers/builtin_driver.hpp"

namespace serial_core {

class KeliD2008Driver : public BuiltinDriver {
 public:
  /// The part of a frame after its '=' (a leading '=' and trailing CR/LF are
  /// allowed) to a reading in kg with `raw` the payload unchanged, or nothing.
  /// Thread safety: any thread.
  [[nodiscard]] static std::optional<ScaleReading> parse_payload(std::string_view payload);

  [[nodiscard]] std::string id() const override;
  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string vendor() const override;
  [[nodiscard]] std::vector<SerialConfig> candidate_configs() const override;
  [[nodiscard]] std::uint32_t expected_frame_period_ms() const override;
  /// '=': frames are marked by their '=' rather than by line ends.
  [[nodiscard]] std::optional<std::uint8_t> frame_delimiter() const override;
  /// Assembles frames in the session's buffer; takes the oldest complete one per call.
  [[nodiscard]] DriverResult<ScaleReading> read_weight(DriverSession& session,
                                                       std::uint32_t timeout_ms) const override;
  /// 3 when two '=' stand 7 to 9 positions apart with only digits, blanks,
  /// signs and points between them; else 0.
  [[nodiscard]] std::uint8_t sniff(std::string_view bytes) const override;
  [[nodiscard]] std::optional<ScaleReading> parse_bytes(std::string_view bytes) const override;
};

}  // namespace serial_core
