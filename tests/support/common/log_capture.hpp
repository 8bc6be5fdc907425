// Collects the log records of the current thread while the process logger is
// not installed (unit tests never install it), so tests can check log texts.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "serial_core/logger.hpp"

namespace test_support {

class LogCapture {
 public:
  using Level = serial_core::logger::Level;

  /// False when some earlier test installed the process logger: records then go
  /// to its file, and checks on log texts must be skipped.
  [[nodiscard]] static bool available() { return !serial_core::logger::enabled(Level::Error); }

  /// The messages of one level, in order.
  [[nodiscard]] std::vector<std::string> messages(Level level) const {
    std::vector<std::string> out;
    for (const auto& r : capture_.records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

  /// True when a record of this level has exactly this message.
  [[nodiscard]] bool has(Level level, std::string_view message) const {
    const auto all = messages(level);
    return std::find(all.begin(), all.end(), message) != all.end();
  }

  /// Number of records of this level whose message starts with `prefix`.
  [[nodiscard]] std::size_t count_prefix(Level level, std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& m : messages(level)) n += m.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }

  [[nodiscard]] std::size_t size() const { return capture_.records().size(); }

 private:
  serial_core::logger::DeferredCapture capture_;
};

}  // namespace test_support
