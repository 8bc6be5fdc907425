// Linux: the event log stand-in, syslog with the ident ZeltoCOMService.
#include "platform/event_log.hpp"

#include <syslog.h>

#include <string>

namespace platform {

void report_event(EventType type, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return;
  int priority = LOG_INFO;
  if (type == EventType::Error) priority = LOG_ERR;
  if (type == EventType::Warning) priority = LOG_WARNING;
  const std::string message(text);
  // Open and close per event, as the Windows side registers and deregisters.
  openlog("ZeltoCOMService", LOG_PID, LOG_DAEMON);
  syslog(priority, "%s", message.c_str());
  closelog();
}

}  // namespace platform
