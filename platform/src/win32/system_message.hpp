// Windows: the system's text for an error code.
#pragma once

#include <windows.h>

#include <string>

namespace platform::detail {

/// FormatMessageW's text for `code` in `language` (0: the system's own search order), as UTF-8
/// without the line break and blanks the system puts at its end; empty when it has none.
[[nodiscard]] std::string system_message(DWORD code, DWORD language);

}  // namespace platform::detail
