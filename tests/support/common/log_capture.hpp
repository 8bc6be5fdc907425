// Captures the log records written on the test's thread, whether or not the logger is installed.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/logger.hpp"
#include "temp_dir.hpp"

namespace test_support {

/// While alive, collects the records the code under test logs on this thread.
/// Before `support::logger::init` the facade's deferred capture holds them; once some
/// earlier test installed the logger (all unit tests share one process under
/// wine), the logger is pointed at a file of its own and that file is read.
class LogCapture {
 public:
  using Level = support::logger::Level;

  struct Record {
    std::string level;  ///< "ERROR", "WARN", "INFO", "DEBUG"
    std::string message;
  };

  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Everything captured so far, in order.
  [[nodiscard]] std::vector<Record> records() const;
  /// The messages of one level, in order.
  [[nodiscard]] std::vector<std::string> messages(const std::string& level) const;
  [[nodiscard]] std::vector<std::string> messages(support::logger::Level level) const {
    return messages(std::string(support::logger::level_name(level)));
  }

  /// True when a record of this level has exactly this message.
  [[nodiscard]] bool has(support::logger::Level level, std::string_view message) const {
    const auto all = messages(level);
    return std::find(all.begin(), all.end(), message) != all.end();
  }

  /// Number of records of this level whose message starts with `prefix`.
  [[nodiscard]] std::size_t count_prefix(support::logger::Level level, std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& m : messages(level)) n += m.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }

  [[nodiscard]] std::size_t size() const { return records().size(); }

 private:
  std::optional<support::logger::DeferredCapture> deferred_;
  TempDir dir_;
  std::string file_;
};

}  // namespace test_support
