// Pinning fixed scales: rewriting the fixed_scales of config.json, keeping
// every other key of the file.
#pragma once

#include <string>
#include <vector>

#include "serial_core/config/config.hpp"

namespace serial_core {

/// How the configuration file fared when it was read at start-up.
enum class ConfigFileState {
  /// Read and accepted, or missing: the file may be rewritten.
  Usable,
  /// It existed but could not be read or was rejected, so the run uses the
  /// defaults and its `fixed_scales` lacks the user's own entries: a rewrite
  /// would erase them, so the file is left alone.
  RejectedAtStartup,
};

/// Replaces the `fixed_scales` of the JSON file at `path` by `scales` (every
/// fixed scale that is to remain), keeping all other keys; keys print sorted at
/// every level. Before the first rewrite the file is copied once to
/// "<path>.bak". The new text goes to "<path>.tmp", is flushed to disk and
/// renamed over the file, so a failed write never loses it. Returns true when
/// the file was rewritten. With `RejectedAtStartup` nothing is written: a Warn
/// says so and false is returned; the caller keeps the pin in memory.
/// Thread safety: none; its one caller is the scan pass.
[[nodiscard]] bool persist_fixed_scales(const std::string& path, const std::vector<FixedScale>& scales,
                                        ConfigFileState state);

/// The same for the running configuration: its `config_path` and whether
/// `load_failed`. False without a message when `config_path` is absent (the
/// caller logs that the pin is in memory only).
[[nodiscard]] bool persist_fixed_scales(const Config& config, const std::vector<FixedScale>& scales);

}  // namespace serial_core
