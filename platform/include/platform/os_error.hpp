// The operating system's errors as `support::Error`: the error code with the
// system's own text for it.
#pragma once

#include "support/result.hpp"

namespace platform {

/// The error for an OS error number (errno on Linux, a Windows system error
/// code on Windows), with the system's text for it as the message.
[[nodiscard]] support::Error os_error(int code);

/// `os_error` of the calling thread's last error (errno, GetLastError()).
/// Call it right after the failed call, before anything else can change it.
[[nodiscard]] support::Error last_os_error();

}  // namespace platform
