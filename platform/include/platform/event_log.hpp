// The system event log (Windows event log; syslog on Linux).
#pragma once

#include <string_view>

namespace platform {

enum class EventType { Error, Warning, Information };

/// Registers the source `ZeltoCOMService`, reports one event with the text as
/// its single insertion string and deregisters again. Texts holding a NUL are
/// not reported. Failures are silent.
void report_event(EventType type, std::string_view text);

}  // namespace platform
