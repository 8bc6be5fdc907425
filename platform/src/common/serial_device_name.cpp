// Port-name checks and duration clamping shared by both serial-device implementations.
#include "platform/serial_device.hpp"

namespace platform {

bool is_plain_device_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace detail {

std::uint64_t saturating_ms(std::chrono::milliseconds duration, std::uint64_t limit) {
  const auto count = duration.count();
  if (count <= 0) return 0;
  const auto value = static_cast<std::uint64_t>(count);
  return value > limit ? limit : value;
}

}  // namespace detail

}  // namespace platform
