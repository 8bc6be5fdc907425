// Fuzz target: the Keli D2008 sniffer on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serial_core/drivers/keli/d2008.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::uint8_t score = serial_core::KeliD2008Driver::sniff(bytes);
  if (score != 0 && score != 3) std::abort();
  return 0;
}
