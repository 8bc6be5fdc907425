// The records of scale_cache.json and the file's strict reading and writing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial_core/serial/serial_config.hpp"

namespace serial_core {

/// The serial settings under which a scale was detected: the same four
/// settings as a port's, stored directly in the scale's object of the file.
using CachedSerialConfig = SerialConfig;

/// One remembered detection of a scale on a port.
struct CachedScale {
  std::string port;
  CachedSerialConfig config;
  /// Name of the line format of the detection ("ContinuousStandard", ...).
  std::string format;
  /// UTC time of the detection in Unix seconds.
  std::int64_t last_seen = 0;
  /// Id of the driver that recognised the scale; empty when the file did not
  /// say (files written before the key existed). Stored as the extra key
  /// "driver_id", which older readers skip as unknown.
  std::string driver_id;

  bool operator==(const CachedScale&) const = default;
};

/// Consecutive failed probes of one port.
struct PortFailure {
  std::string port;
  std::int32_t fail_count = 0;
  /// UTC time of the latest failure in Unix seconds.
  std::int64_t last_fail = 0;

  bool operator==(const PortFailure&) const = default;
};

/// The top level of scale_cache.json.
struct CacheFile {
  std::vector<CachedScale> scales;
  std::vector<PortFailure> failures;

  /// Reads the file's text. Accepts the two top-level keys in any order, each
  /// optional; unknown keys anywhere (ignored); a failure record given as an
  /// array of its three values. Rejects the whole text for a missing record
  /// key, a key given twice in one object, a value of the wrong JSON type or
  /// out of range, and anything that is not JSON; `error` then names why.
  [[nodiscard]] static std::optional<CacheFile> parse(std::string_view text, std::string& error);

  /// The file's text: pretty JSON with a two-space indent, keys in the file's
  /// order, no line break after the closing brace. Invalid UTF-8 in a text is
  /// written as U+FFFD.
  [[nodiscard]] std::string render() const;
};

}  // namespace serial_core
