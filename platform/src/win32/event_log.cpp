// Windows: event-log reports under the source ZeltoCOMService.
#include "platform/event_log.hpp"

#include <windows.h>

#include <string>

#include "win32/unique_handles.hpp"

namespace platform {

namespace {

struct EventSourceTraits : detail::Win32HandleTraits<HANDLE> {
  static BOOL close(HANDLE source) noexcept { return DeregisterEventSource(source); }
};

}  // namespace

void report_event(EventType type, std::string_view text) {
  // The source is registered and deregistered on each call, so no handle outlives the report.
  const detail::UniqueHandle<EventSourceTraits> source(RegisterEventSourceA(nullptr, "ZeltoCOMService"));
  if (!source.valid()) return;
  // The text travels as a C string, which would end at an embedded zero; such a text is not
  // reported.
  if (text.find('\0') == std::string_view::npos) {
    WORD event_type = EVENTLOG_INFORMATION_TYPE;
    // Any type other than Error and Warning is reported as information.
    if (type == EventType::Error) event_type = EVENTLOG_ERROR_TYPE;
    if (type == EventType::Warning) event_type = EVENTLOG_WARNING_TYPE;
    const std::string message(text);
    LPCSTR strings[1] = {message.c_str()};
    ReportEventA(source.get(), event_type, 0, 0, nullptr, 1, 0, strings, nullptr);
  }
}

}  // namespace platform
