// Fuzz target: the Keli D2008 payload parser on arbitrary bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serial_core/drivers/keli/d2008.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto reading = serial_core::KeliD2008Driver::parse_payload(payload);
  // An accepted payload must give a finite weight, keep the whole payload as its raw text and be
  // in kilograms; anything else aborts, which the fuzzer reports as a crash.
  if (reading && (!std::isfinite(reading->weight) || reading->raw != payload || reading->unit != "kg")) {
    std::abort();
  }
  return 0;
}
