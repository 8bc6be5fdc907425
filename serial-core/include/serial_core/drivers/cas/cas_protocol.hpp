// The CAS line protocol: decides the format of one received line and turns it
// into a weight reading (CI2001A and Rice Lake IQ fixed columns, five text formats).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "serial_core/drivers/scale_reading.hpp"

namespace serial_core {

/// Stateless parser of single scale lines.
/// Thread safety: every function may be called from any thread at once.
class CasProtocol {
 public:
  /// The shortest CI2001A line. The indicator sends 22 bytes, the last two
  /// being its CR LF, which the line reader strips; the layout reads nothing
  /// past byte 19, so the 20 bytes that reach the parser are the whole frame.
  static constexpr std::size_t kCi2001aMinBytes = 20;

  /// One line as received (terminator removed, bytes as they came) to a
  /// reading with `raw` and `format` filled, or nothing when the line is not
  /// a reading. A line of no known format is logged at Debug.
  [[nodiscard]] static std::optional<ScaleReading> parse_bytes(std::string_view line);

  /// The first format whose test holds for the line, in the fixed order:
  /// RiceLakeIQ, CI2001A, PRProtocol, ContinuousStandard, CIProtocol,
  /// ContinuousSimple, Generic; Unknown for an empty line or none.
  [[nodiscard]] static ScaleFormat detect_format(std::string_view line);

  /// Keeps CR, LF and the printable ASCII bytes, then collapses every run of
  /// commas into one. The result is plain ASCII.
  [[nodiscard]] static std::string sanitize_line(std::string_view text);

  /// Fixed-column parsers: the line's bytes as received.
  [[nodiscard]] static std::optional<ScaleReading> parse_ci2001a(std::string_view bytes);
  /// The weight field is trimmed before the polarity is put in front of it,
  /// so a right-aligned negative weight reads like a left-aligned one.
  [[nodiscard]] static std::optional<ScaleReading> parse_rice_lake_iq(std::string_view bytes);

  /// Text parsers: sanitised text in; `raw` stays empty and `format` Unknown.
  [[nodiscard]] static std::optional<ScaleReading> parse_pr_protocol(std::string_view text);
  [[nodiscard]] static std::optional<ScaleReading> parse_continuous_standard(std::string_view text);
  [[nodiscard]] static std::optional<ScaleReading> parse_ci_protocol(std::string_view text);
  [[nodiscard]] static std::optional<ScaleReading> parse_continuous_simple(std::string_view text);
  [[nodiscard]] static std::optional<ScaleReading> parse_generic(std::string_view text);
};

}  // namespace serial_core
