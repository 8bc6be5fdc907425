// Windows thread names: SetThreadDescription, looked up at run time because systems before
// Windows 10 1607 (and some wine versions) lack it.
#include "platform/thread_name.hpp"

#include <windows.h>

#include <string>

namespace platform {

void set_current_thread_name(std::string_view name) noexcept try {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set_description == nullptr) return;
  // Thread names are ASCII here (a prefix with a port name or a session id), so a byte-wise
  // widening is exact.
  const std::wstring wide(name.begin(), name.end());
  (void)set_description(GetCurrentThread(), wide.c_str());
} catch (...) {
  // Out of memory for the wide copy: the thread stays unnamed, which is only a debugging aid.
}

}  // namespace platform
