// The crash guard: recent Windows crash dumps narrow probing for this run, and
// repeated ones switch on safe mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serial_core {

struct Config;

namespace crash_guard {

/// 24 hours: how long a dump counts as recent and a crash event is kept.
inline constexpr std::uint64_t kRecentSeconds = 86400;
/// 30 days: how long a seen dump's name is remembered.
inline constexpr std::uint64_t kRememberSeconds = 2592000;

/// One crash dump found in the Minidump folder.
struct MinidumpFile {
  /// The file name; parts that are not valid Unicode replaced by U+FFFD.
  std::string name;
  /// Last-write time in whole Unix seconds.
  std::uint64_t modified = 0;
  std::filesystem::path path;
};

/// What the guard remembers between runs, in "crash_state.json".
struct CrashState {
  /// Dump file name -> the `modified` time it had when seen.
  std::map<std::string, std::uint64_t> known_dumps;
  /// One crash time per newly seen dump, in the order found.
  std::vector<std::uint64_t> events;

  struct Flags {
    /// Some dump is at most 24 hours old (or dated ahead of `now`).
    bool recent = false;
    /// More than one crash event lies within the last 24 hours.
    bool repeated = false;
  };

  /// Counts the dumps not seen before as crash events, forgets events older
  /// than 24 hours and names older than 30 days, and answers the two flags.
  Flags update(const std::vector<MinidumpFile>& dumps, std::uint64_t now);

  /// Reads the state file's text: the object form (`known_dumps`, `events`,
  /// both optional, other keys ignored, a key given twice rejects) or the array
  /// form (the two values by position). Nothing when the text is not acceptable.
  [[nodiscard]] static std::optional<CrashState> parse(std::string_view text);

  /// Pretty JSON with a two-space indent, `known_dumps` then `events`.
  [[nodiscard]] std::string render() const;

  bool operator==(const CrashState&) const = default;
};

/// A folder entry as a dump: its name must end in ".dmp" (ASCII case ignored)
/// and its last-write time must not lie before 1970. Nothing otherwise, or when
/// the entry cannot be read. Folders are not told apart from files.
[[nodiscard]] std::optional<MinidumpFile> minidump_entry(const std::filesystem::directory_entry& entry);

/// `%SystemRoot%\Minidump`, with "C:\Windows" when SystemRoot is unset or not
/// valid Unicode. Read from the environment on Linux too.
[[nodiscard]] std::filesystem::path minidump_dir();

/// "crash_state.json" in the folder of `log_path`; nothing when the log path
/// has no folder part at all (empty, or a bare root). A bare file name gives
/// the working directory.
[[nodiscard]] std::optional<std::filesystem::path> state_file_path(const std::string& log_path);

/// The detail text of the crash warning for the given dump: " (BugCheck 0x{code}
/// in {name})" for a 64-bit kernel dump, then " — dump references CH341" when the
/// file holds CH341 in ASCII or UTF-16LE; " ({name})" when the file cannot be read.
[[nodiscard]] std::string dump_detail(const MinidumpFile& dump);

/// Start-up check, run once right after the banner and before the scale
/// manager exists. Reads the crash dumps, updates "crash_state.json" beside the
/// log file, and for this run only (config.json is never touched): after a
/// crash within 24 hours sets `baud_scan_level` 1 and `allow_test_devices`
/// false; after more than one sets `safe_mode`.
/// Thread safety: start-up thread only (it reads the environment).
void check(Config& config);

/// `check` with the dump folder and the current Unix time given.
void check(Config& config, const std::filesystem::path& dump_folder, std::uint64_t now);

}  // namespace crash_guard
}  // namespace serial_core
