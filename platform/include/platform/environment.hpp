// Process environment and well-known folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

/// The value of an environment variable as UTF-8 text; nothing when the
/// variable is unset or its value is not valid Unicode.
[[nodiscard]] std::optional<std::string> get_env(const std::string& name);

/// Sets (or, with no value, removes) an environment variable of this process.
/// Meant for start-up and tests: other threads must not read the environment meanwhile.
void set_env(const std::string& name, const std::optional<std::string>& value);

/// The full path of the running executable; nothing when it cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

/// The machine-wide program data folder: `C:\ProgramData` on Windows; on Linux
/// `$ProgramData` when set, else `/var/lib`.
[[nodiscard]] std::filesystem::path program_data_dir();

/// Maps a default path written for Windows ("C:\ProgramData\ZeltoCOMService\...")
/// to this system. On Windows the text is returned unchanged; on Linux the
/// `C:\ProgramData` prefix becomes `program_data_dir()` and backslashes become
/// slashes. Any other text is returned unchanged.
[[nodiscard]] std::string resolve_default_path(const std::string& windows_path);

/// Linux: the COM map folder, `$ZELTO_COM_DIR` or `<program data>/ZeltoCOMService/ports`.
/// Its entries named like ports (COM3) that are, or link to, character devices
/// are the machine's COM ports. Unused on Windows.
[[nodiscard]] std::filesystem::path com_map_dir();

/// Makes the executable's folder the working directory (a Windows service
/// starts in System32). Returns false when that fails.
bool chdir_to_executable_dir();

}  // namespace platform
