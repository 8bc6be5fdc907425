// Scale manager options whose files all lie in a test's temporary folder.
#pragma once

#include "serial_core/scale_manager/scale_manager.hpp"
#include "temp_dir.hpp"

namespace test_support {

/// The cache, the metrics file and its fallback in `dir` (never the machine's data folder);
/// everything else as the defaults.
[[nodiscard]] inline serial_core::ScaleManagerOptions manager_options_in(const TempDir& dir) {
  serial_core::ScaleManagerOptions o;
  o.cache_path = dir.file("scale_cache.json");
  o.metrics_path = dir.file("scale_metrics.json");
  o.metrics_fallback_path = dir.file("fallback_metrics.json");
  return o;
}

}  // namespace test_support
