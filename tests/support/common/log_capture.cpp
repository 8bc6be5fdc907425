// Log capture for tests: the deferred capture before the logger exists, the log file after.
#include "log_capture.hpp"

#include <sstream>

namespace test_support {

// An enabled Error level is taken to mean that the logger is installed; it is then pointed at this
// capture's own file, otherwise the deferred capture collects records.
LogCapture::LogCapture() {
  if (support::logger::enabled(support::logger::Level::Error)) {
    file_ = dir_.file("capture.log");
    support::logger::init(file_, 10, 1);
  } else {
    deferred_.emplace();
  }
}

std::vector<LogCapture::Record> LogCapture::records() const {
  std::vector<Record> out;
  if (deferred_) {
    for (const auto& r : deferred_->records()) {
      out.push_back({std::string(support::logger::level_name(r.level)), r.message});
    }
    return out;
  }
  // Flushes first so records written just before are in the file when it is read.
  support::logger::flush();
  std::istringstream lines(read_file(dir_.path() / "capture.log"));
  std::string line;
  while (std::getline(lines, line)) {
    // "<time stamp> [LEVEL] message"
    const auto open = line.find(" [");
    const auto close = line.find("] ", open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) continue;
    out.push_back({line.substr(open + 2, close - open - 2), line.substr(close + 2)});
  }
  return out;
}

// Levels are compared as exact strings, such as "WARN".
std::vector<std::string> LogCapture::messages(const std::string& level) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

}  // namespace test_support
