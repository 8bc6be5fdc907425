// Recognisers for four common weighing-scale output formats in a detection capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api_server {

/// A recogniser's answer: the protocol name ("SICS", "OHAUS", "NMEA" or "Filizola") and how sure
/// it is, 0 to 100.
struct ProtocolMatch {
  std::string name;
  std::uint8_t confidence = 0;

  friend bool operator==(const ProtocolMatch&, const ProtocolMatch&) = default;
};

/// Each recogniser looks at the whole capture of one serial setting and answers nothing unless
/// the capture is valid UTF-8 and holds enough lines of its format. Lines are matched in
/// multi-line mode with Unicode-aware digit, white-space and word-boundary classes, counted left
/// to right without overlap.
/// Thread safety: pure functions; any thread.

/// Lines like "S S     12.345 kg": at least 3.
[[nodiscard]] std::optional<ProtocolMatch> detect_sics(std::string_view bytes);
/// Lines like "  12.5 g ST" or "OL kg OL": at least 3.
[[nodiscard]] std::optional<ProtocolMatch> detect_ohaus(std::string_view bytes);
/// Sentences like "$WT,12.5,kg,S*4A" with an exclusive-or checksum: at least 3, judged by how
/// many checksums agree.
[[nodiscard]] std::optional<ProtocolMatch> detect_nmea(std::string_view bytes);
/// Lines like "  12.50 kg G": at least 5.
[[nodiscard]] std::optional<ProtocolMatch> detect_filizola(std::string_view bytes);

/// The recognisers in the order the detection worker asks them; the first answer wins.
[[nodiscard]] std::optional<ProtocolMatch> recognise_protocol(std::string_view bytes);

}  // namespace api_server
