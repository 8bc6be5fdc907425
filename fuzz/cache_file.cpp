// Fuzz target: the scale_cache.json reader on arbitrary text. An accepted file
// renders as JSON that reads back to the same records.
#include "serial_core/detection/cache_file.hpp"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/text.hpp"
#include "support/utf8.hpp"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using serial_core::CacheFile;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto cache = CacheFile::parse(text, error);
  if (!cache) {
    check(!error.empty());
    return 0;
  }
  check(nlohmann::json::accept(text));
  const std::string rendered = cache->render();
  check(support::is_valid_utf8(rendered));
  check(nlohmann::json::accept(rendered));
  std::string again_error;
  const auto again = CacheFile::parse(rendered, again_error);
  check(again.has_value());
  check(again->scales == cache->scales);
  check(again->failures == cache->failures);
  check(again->render() == rendered);
  return 0;
}
