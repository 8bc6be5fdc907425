// Fuzz target: CasProtocol::parse_bytes on arbitrary bytes. Besides crashes
// and undefined behaviour it checks the hand-written matchers against the
// Boost.Regex reference and the invariants every reading keeps.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/cas_regex_reference.hpp"
#include "platform/text.hpp"
#include "serial_core/drivers/cas/cas_protocol.hpp"
#include "support/utf8.hpp"

namespace {
void check(bool condition) {
  // Aborting makes libFuzzer record the input as a crash.
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using serial_core::CasProtocol;
  namespace ref = test_support::cas_reference;
  // The bytes are viewed in place as one line.
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const auto reading = CasProtocol::parse_bytes(line);
  check(CasProtocol::detect_format(line) == ref::detect_format(line));
  // The whole optional readings are compared, so the matchers must agree on whether a reading
  // exists as well as on its contents.
  check(reading == ref::parse_bytes(line));
  if (reading) {
    check(std::isfinite(reading->weight));
    check(support::is_valid_utf8(reading->raw.view()));
    // The raw text kept with a reading must be the lossy UTF-8 form of the entire input, not just
    // the matched part.
    check(reading->raw == platform::utf8_lossy(line));
  }
  const std::string text = CasProtocol::sanitize_line(line);
  // Each of the five matchers is compared against its reference on every sanitized input, not only
  // the one that parse_bytes ends up using.
  check(CasProtocol::parse_pr_protocol(text) == ref::parse_pr_protocol(text));
  check(CasProtocol::parse_continuous_standard(text) == ref::parse_continuous_standard(text));
  check(CasProtocol::parse_ci_protocol(text) == ref::parse_ci_protocol(text));
  check(CasProtocol::parse_continuous_simple(text) == ref::parse_continuous_simple(text));
  check(CasProtocol::parse_generic(text) == ref::parse_generic(text));
  return 0;
}
