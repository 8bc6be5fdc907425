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

/// Renames `from` to `to`, replacing an existing `to` in one step. Windows
/// refuses the rename while another program holds either file open without
/// delete sharing, as virus scanners, the search indexer and backup tools do
/// for a moment after a file was written: such a refusal is retried, 5 tries
/// within 250 ms, before it is the answer.
[[nodiscard]] support::Status replace_file(const std::string& from, const std::string& to);

/// The step of `write_file_atomically` that failed.
enum class AtomicWriteStep : std::uint8_t { kCreate, kWrite, kFlush, kRename };

/// Why `write_file_atomically` failed: the step and the OS error.
struct AtomicWriteError {
  AtomicWriteStep step = AtomicWriteStep::kCreate;
  support::Error error;
};

/// Success, or the failed step of `write_file_atomically` with its error.
using AtomicWriteStatus = support::Result<support::Ok, AtomicWriteError>;

struct AtomicWriteOptions {
  /// The new file takes the permission bits of the file it replaces, when there is one.
  bool keep_permissions = false;
  /// After a failed rename the temporary file stays where it is (it holds the new
  /// bytes); otherwise it is removed.
  bool keep_temp_after_failed_rename = false;
};

/// Replaces the file at the UTF-8 path by `bytes` in one step: they are written
/// to `atomic_write_temp_path(path)` (created or truncated), flushed to stable
/// storage, and that file is renamed over `path` with `replace_file` (so a
/// briefly held file is waited for). A crash, a power loss or a failure leaves
/// the old file or the new one, never a torn one. A temporary file this call
/// created is removed when a later step fails (see the option for the rename);
/// one it could not create is not touched.
[[nodiscard]] AtomicWriteStatus write_file_atomically(const std::string& path, std::string_view bytes,
                                                      const AtomicWriteOptions& options = {});

/// The temporary file of `write_file_atomically`: the path with ".tmp" appended.
[[nodiscard]] std::string atomic_write_temp_path(const std::string& path);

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
