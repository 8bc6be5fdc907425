// Build information shown by the start-up banner.
#pragma once

#include <string_view>

namespace serial_core {

struct BuildInfo {
  std::string_view version;
  std::string_view channel;
  std::string_view commit;
  std::string_view build_date;
};

inline constexpr BuildInfo kBuildInfo{"2.2.0.0", "stable", "845f894", "2026-08-14"};

}  // namespace serial_core
