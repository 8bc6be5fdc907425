// Fuzz target: the Rice Lake IQ+355 frame parser and sniffer on arbitrary bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/text.hpp"
#include "serial_core/drivers/cas/cas_protocol.hpp"
#include "serial_core/drivers/ricelake/iq355.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using serial_core::RiceLakeIq355Driver;
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const auto reading = RiceLakeIq355Driver::parse_frame(frame);
  const std::uint8_t score = RiceLakeIq355Driver::sniff(frame);
  if (score != 0 && score != 3) std::abort();
  if (reading) {
    if (!std::isfinite(reading->weight) || !support::is_valid_utf8(reading->raw.view())) std::abort();
    // The CAS parser reads the same frame the same way.
    auto cas = serial_core::CasProtocol::parse_rice_lake_iq(frame);
    if (!cas) std::abort();
    cas->raw = reading->raw;
    cas->format = reading->format;
    if (!(*cas == *reading)) std::abort();
  }
  return 0;
}
