// The process-wide logger: a facade with levels and targets, the rotating file
// logger behind it, and the Windows event-log writer.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support::logger {

/// Levels, most severe first; the numbers are the level codes.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view level_name(Level level);

/// True when a record of this level would be written: nothing before `init`,
/// everything up to Debug after it. Trace is never written.
/// Thread safety: any thread.
[[nodiscard]] bool enabled(Level level);

/// Hands one already formatted record to the logger (or drops it before `init`).
/// The target names the module of origin; it is never printed.
/// Thread safety: any thread.
void write(Level level, std::string_view target, std::string_view message);

/// Installs the logger: creates the log folder when missing, opens the file for
/// appending and sets the facade's level to Debug. A second call replaces the
/// state. Thread safety: any thread, though start-up calls it once.
void init(const std::string& path, std::uint32_t max_size_mb, std::uint32_t max_files);

/// Writes a service life-cycle message to the Windows event log (syslog on
/// Linux) under the source `ZeltoCOMService`, then logs it at the same level.
void log_event(Level level, std::string_view text);

/// The lock is taken and released; every line already reached the file.
void flush();

class DeferredCapture;
namespace detail {
extern thread_local DeferredCapture* tls_capture;
}  // namespace detail

/// One record kept back while the logger did not exist yet.
struct DeferredRecord {
  Level level;
  std::string target;
  std::string message;
};

/// While alive on a thread, records that the facade would discard because the
/// logger is not installed yet are kept here instead, so that start-up can
/// write them once the logger exists (the configuration is read before it).
/// Thread safety: affects only the thread that created it.
class DeferredCapture {
 public:
  DeferredCapture();
  ~DeferredCapture();
  DeferredCapture(const DeferredCapture&) = delete;
  DeferredCapture& operator=(const DeferredCapture&) = delete;

  /// Stops capturing and writes the kept records, in order, through the facade.
  void replay();

  [[nodiscard]] const std::vector<DeferredRecord>& records() const { return records_; }

 private:
  friend void write(Level, std::string_view, std::string_view);
  std::vector<DeferredRecord> records_;
  DeferredCapture* previous_;
  bool active_ = true;
};

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  // A capture made before `init` still wants the text.
  if (!enabled(level) && (detail::tls_capture == nullptr || level == Level::Trace)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

namespace detail {
/// "YYYY-MM-DD HH:MM:SS.mmm" in local time, milliseconds truncated.
[[nodiscard]] std::string local_timestamp_now();
/// "{} [{}] {}" with the time stamp, level name and message.
[[nodiscard]] std::string format_line(std::string_view timestamp, Level level, std::string_view message);
/// Drops the logger's state and closes its file; records are discarded again
/// as before `init`. For tests, which re-initialise the process logger on
/// their own folders.
void uninstall();
}  // namespace detail

}  // namespace support::logger
