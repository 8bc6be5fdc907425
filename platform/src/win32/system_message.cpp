// Windows: the system's text for an error code, through FormatMessageW.
#include "win32/system_message.hpp"

#include "platform/text.hpp"
#include "win32/unique_handles.hpp"

namespace platform::detail {

namespace {

// The buffer FormatMessageW allocates for its text.
struct LocalBufferTraits : Win32HandleTraits<wchar_t*> {
  static HLOCAL close(wchar_t* buffer) noexcept { return LocalFree(buffer); }
};

}  // namespace

std::string system_message(DWORD code, DWORD language) {
  UniqueHandle<LocalBufferTraits> buffer;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, language, reinterpret_cast<wchar_t*>(buffer.out()), 0, nullptr);
  std::string text;
  if (length != 0 && buffer.valid()) text = wide_to_utf8_lossy(std::wstring_view(buffer.get(), length));
  // System texts end with ".\r\n"; the line break would split a log line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace platform::detail
