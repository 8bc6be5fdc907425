// The log records of every thread, for tests of code that logs from threads of its own.
#pragma once

#include <optional>

#include "log_capture.hpp"
#include "support/logger.hpp"
#include "temp_dir.hpp"

namespace test_support {

/// A `LogCapture` that also sees the records of other threads: unless an earlier test
/// installed the logger already, it is installed for this object's life (on a file of its
/// own first, then on the capture's).
class AllThreadsLog {
 public:
  AllThreadsLog() : was_installed_(support::logger::enabled(support::logger::Level::Error)) {
    if (!was_installed_) support::logger::init(dir_.file("boot.log"), 10, 1);
    capture_.emplace();
  }
  ~AllThreadsLog() {
    capture_.reset();
    if (!was_installed_) support::logger::detail::uninstall();
  }
  AllThreadsLog(const AllThreadsLog&) = delete;
  AllThreadsLog& operator=(const AllThreadsLog&) = delete;

  const LogCapture& operator*() const { return *capture_; }
  const LogCapture* operator->() const { return &*capture_; }

 private:
  TempDir dir_;
  bool was_installed_;
  std::optional<LogCapture> capture_;
};

}  // namespace test_support
