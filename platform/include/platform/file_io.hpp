// Whole-file reads and writes, durable writes and replacing renames, with the
// system's error text on failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

/// The outcome of a file operation: success, or the OS error code with the
/// system's text for it (FormatMessage on Windows, strerror on Linux).
struct [[nodiscard]] FileStatus {
  std::error_code code;
  std::string message;

  [[nodiscard]] bool ok() const { return !code; }
  explicit operator bool() const { return ok(); }
};

/// Reads the whole file at the UTF-8 path into `out` (replaced). A folder is an error.
[[nodiscard]] FileStatus read_file(const std::string& path, std::string& out);

/// Reads the file at the UTF-8 path from start to end, handing each chunk (up to
/// 64 KiB) to `sink` in order, so a large file never has to fit in memory.
[[nodiscard]] FileStatus read_file_chunks(const std::string& path,
                                          const std::function<void(std::string_view)>& sink);

/// Creates or truncates the file and writes all bytes; no flush to disk.
[[nodiscard]] FileStatus write_file(const std::string& path, std::string_view bytes);

/// Like `write_file`, then flushes the file's data to stable storage before
/// returning (fsync / FlushFileBuffers), so that a rename that follows never
/// exposes a half-written file after a power loss or crash.
[[nodiscard]] FileStatus write_file_durable(const std::string& path, std::string_view bytes);

/// Renames `from` to `to`, replacing an existing `to` in one step.
[[nodiscard]] FileStatus replace_file(const std::string& from, const std::string& to);

/// The step of `append_record` that failed.
enum class AppendStep : std::uint8_t { kNone, kOpen, kWrite };

/// The outcome of `append_record`: `step` kNone on success, else the failed step and its status.
struct [[nodiscard]] AppendStatus {
  AppendStep step = AppendStep::kNone;
  FileStatus status;

  [[nodiscard]] bool ok() const { return step == AppendStep::kNone; }
};

/// Opens the file at the UTF-8 path for appending (creating it when missing), appends `record`
/// with a single write where the system allows it, and closes the file. When the file is not
/// empty and its last byte is not `terminator` (an earlier append was cut short), the terminator
/// is written first, in the same write, so the cut-off fragment never runs into the new record.
/// Other processes may read and append to the file meanwhile.
[[nodiscard]] AppendStatus append_record(const std::string& path, std::string_view record, char terminator);

}  // namespace platform
