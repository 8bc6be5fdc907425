// Captures the log records written on the test's thread, whether or not the logger is installed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "serial_core/logger.hpp"
#include "temp_dir.hpp"

namespace test_support {

/// While alive, collects the records the code under test logs on this thread.
/// Before `logger::init` the facade's deferred capture holds them; once some
/// earlier test installed the logger (all unit tests share one process under
/// wine), the logger is pointed at a file of its own and that file is read.
class LogCapture {
 public:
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

 private:
  std::optional<serial_core::logger::DeferredCapture> deferred_;
  TempDir dir_;
  std::string file_;
};

}  // namespace test_support
