// Windows: the replacing rename shared by the file helpers and the log file's rotation.
#pragma once

#include <windows.h>

#include <string>

namespace platform::detail {

/// MoveFileExW with MOVEFILE_REPLACE_EXISTING and `flags`. A refusal because
/// another program holds one of the files open without delete sharing (a
/// sharing violation or access denied) is tried again, 5 tries within 250 ms.
/// ERROR_SUCCESS, or the error of the last try.
[[nodiscard]] DWORD move_file_replacing(const std::string& from, const std::string& to, DWORD flags);

}  // namespace platform::detail
