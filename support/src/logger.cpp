// The process logger: standard output plus a size-rotated log file.
#include "support/logger.hpp"

#include <fmt/chrono.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/append_file.hpp"
#include "platform/console.hpp"
#include "platform/event_log.hpp"
#include "platform/text.hpp"

namespace support::logger {

namespace detail {
thread_local DeferredCapture* tls_capture = nullptr;
}  // namespace detail

namespace {

// A failed rename of the live file (Windows refuses it while another process
// holds the file without delete sharing) is retried only after this many more
// records, instead of at every record.
constexpr std::uint32_t kRotationRetryRecords = 100;

struct LogFile {
  platform::AppendFile file;
  std::string path;
  std::uint64_t max_bytes = 0;
  std::uint32_t max_files = 0;
  std::uint32_t rotation_backoff = 0;
};

std::mutex g_mutex;
std::optional<LogFile> g_state;  // guarded by g_mutex
std::atomic<bool> g_installed{false};

std::string numbered(const std::string& path, std::uint32_t n) {
  return fmt::format("{}.{}", path, n);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(platform::utf8_path(path), ec);
}

void remove_file(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(platform::utf8_path(path), ec);
}

// Under g_mutex.
void rotate(LogFile& state) {
  state.file.close();
  // Move the live file aside first: if that fails, nothing has been shifted
  // yet, so the numbered files survive and the live file keeps growing.
  const std::string aside = state.path + ".rotating";
  const bool live_exists = exists(state.path);
  if (live_exists && !platform::rename_replace(state.path, aside)) {
    state.rotation_backoff = kRotationRetryRecords;
    (void)state.file.open(state.path);
    return;
  }
  for (std::uint32_t n = state.max_files; n >= 1; --n) {
    if (n == state.max_files) {
      remove_file(numbered(state.path, n));
    } else if (exists(numbered(state.path, n))) {
      (void)platform::rename_replace(numbered(state.path, n), numbered(state.path, n + 1));
    }
  }
  // Should the last step fail (numbered file 1 held open by another program),
  // the aside file goes back so its lines are not overwritten by the next
  // rotation, and rotation waits as above: retried at every record, each try
  // would shift and delete another numbered file.
  if (live_exists && !platform::rename_replace(aside, numbered(state.path, 1))) {
    (void)platform::rename_replace(aside, state.path);
    state.rotation_backoff = kRotationRetryRecords;
  }
  (void)state.file.open(state.path);
}

void write_line(Level level, std::string_view message) {
  std::string line = detail::format_line(detail::local_timestamp_now(), level, message);
  line.push_back('\n');
  // Standard output first, outside the lock. Without a console (service mode)
  // fwrite simply fails, which is fine.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  std::lock_guard lock(g_mutex);
  if (!g_state) return;
  LogFile& state = *g_state;
  const std::uint64_t size = state.file.is_open() ? state.file.size_or_zero() : 0;
  if (state.rotation_backoff > 0) {
    --state.rotation_backoff;
  } else if (size >= state.max_bytes) {
    rotate(state);
  }
  if (state.file.is_open()) (void)state.file.append(line);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

bool enabled(Level level) {
  return g_installed.load(std::memory_order_acquire) && level != Level::Trace;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Trace) return;
  if (!g_installed.load(std::memory_order_acquire)) {
    if (DeferredCapture* capture = detail::tls_capture; capture != nullptr && capture->active_) {
      capture->records_.push_back({level, std::string(target), std::string(message)});
    }
    return;
  }
  write_line(level, message);
}

void init(const std::string& path, std::uint32_t max_size_mb, std::uint32_t max_files) {
  const std::filesystem::path p = platform::utf8_path(path);
  std::error_code ec;
  if (p.has_parent_path() && !std::filesystem::exists(p.parent_path(), ec)) {
    std::filesystem::create_directories(p.parent_path(), ec);
  }
  LogFile state;
  state.path = path;
  state.max_bytes = static_cast<std::uint64_t>(max_size_mb) * 1048576ULL;
  state.max_files = max_files;
  (void)state.file.open(path);
  platform::prepare_stdout();
  {
    std::lock_guard lock(g_mutex);
    g_state = std::move(state);
  }
  g_installed.store(true, std::memory_order_release);
}

void log_event(Level level, std::string_view text) {
  platform::EventType type = platform::EventType::Information;
  if (level == Level::Error) type = platform::EventType::Error;
  if (level == Level::Warn) type = platform::EventType::Warning;
  platform::report_event(type, text);
  log(level, "serial_core::logger", "{}", text);
}

void flush() {
  std::lock_guard lock(g_mutex);
}

DeferredCapture::DeferredCapture() : previous_(detail::tls_capture) {
  detail::tls_capture = this;
}

DeferredCapture::~DeferredCapture() {
  if (detail::tls_capture == this) detail::tls_capture = previous_;
}

void DeferredCapture::replay() {
  active_ = false;
  if (detail::tls_capture == this) detail::tls_capture = previous_;
  for (const auto& r : records_) write(r.level, r.target, r.message);
}

namespace detail {

std::string local_timestamp_now() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // Whole seconds by truncation (to_time_t may round).
  const auto secs = static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03}", fmt::localtime(secs), ms < 0 ? ms + 1000 : ms);
}

std::string format_line(std::string_view timestamp, Level level, std::string_view message) {
  return fmt::format("{} [{}] {}", timestamp, level_name(level), message);
}

void uninstall() {
  g_installed.store(false, std::memory_order_release);
  std::lock_guard lock(g_mutex);
  g_state.reset();
}

}  // namespace detail

}  // namespace support::logger
