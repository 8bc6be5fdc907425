// Socket choices that differ between the operating systems.
#pragma once

namespace platform {

/// Whether a listening socket should ask for address reuse before it binds. On POSIX
/// this only lets a restarted server bind while old connections sit in TIME_WAIT; on
/// Windows the same option would let a second server take a port that is in use.
[[nodiscard]] bool listen_reuses_address();

}  // namespace platform
