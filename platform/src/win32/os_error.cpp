// Windows: system error codes as errors with FormatMessage's text.
#include "platform/os_error.hpp"

#include <windows.h>

#include <string>

#include "win32/system_message.hpp"

namespace platform {

// Wraps a Windows error code with the system's text for it, read in the user's default language.
support::Error os_error(int code) {
  const auto value = static_cast<DWORD>(code);
  std::string text = detail::system_message(value, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT));
  // When the system has no text for the code, 12345 becomes "Windows error 12345".
  if (text.empty()) text = "Windows error " + std::to_string(value);
  return {std::error_code(code, std::system_category()), std::move(text), false};
}

support::Error last_os_error() {
  // Call right after the failing API call, before another call can overwrite the thread's last
  // error.
  return os_error(static_cast<int>(GetLastError()));
}

}  // namespace platform
