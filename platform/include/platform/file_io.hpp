// Whole-file reads and writes, durable writes and replacing renames, with the
// system's error text on failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/result.hpp"

namespace platform {

// Every operation here succeeds or gives the OS error: its code and the system's text for it
// (FormatMessage on Windows, strerror on Linux) followed by " (os error N)".

/// Reads the whole file at the UTF-8 path into `out` (replaced). A folder is an error.
[[nodiscard]] support::Status read_file(const std::string& path, std::string& out);

/// Reads the file at the UTF-8 path from start to end, handing each chunk (up to
/// 64 KiB) to `sink` in order, so a large file never has to fit in memory.
[[nodiscard]] support::Status read_file_chunks(const std::string& path,
                                               const std::function<void(std::string_view)>& sink);

/// Creates or truncates the file and writes all bytes; no flush to disk.
[[nodiscard]] support::Status write_file(const std::string& path, std::string_view bytes);

/// Like `write_file`, then flushes the file's data to stable storage before
/// returning (fsync / FlushFileBuffers), so that a rename that follows never
/// exposes a half-written file after a power loss or crash.
[[nodiscard]] support::Status write_file_durable(const std::string& path, std::string_view bytes);

/// Renames `from` to `to`, replacing an existing `to` in one step.
[[nodiscard]] support::Status replace_file(const std::string& from, const std::string& to);

/// The step of `append_record` that failed.
enum class AppendStep : std::uint8_t { kOpen, kWrite };

/// Why `append_record` failed: the step and the OS error.
struct AppendError {
  AppendStep step = AppendStep::kOpen;
  support::Error error;
};

/// Success, or the failed step of `append_record` with its error.
using AppendStatus = support::Result<support::Ok, AppendError>;

/// Opens the file at the UTF-8 path for appending (creating it when missing), appends `record`
/// with a single write where the system allows it, and closes the file. When the file is not
/// empty and its last byte is not `terminator` (an earlier append was cut short), the terminator
/// is written first, in the same write, so the cut-off fragment never runs into the new record.
/// Other processes may read and append to the file meanwhile.
[[nodiscard]] AppendStatus append_record(const std::string& path, std::string_view record, char terminator);

}  // namespace platform
