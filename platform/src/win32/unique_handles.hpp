// Windows: owners of kernel object handles, registry keys and the other handles of the Win32 API.
#pragma once

#include <windows.h>

#include "common/unique_handle.hpp"

namespace platform::detail {

/// What the Win32 handle types share: depending on the call, failure is NULL or
/// INVALID_HANDLE_VALUE (CreateFileW, SetupDiGetClassDevsA, SetupDiOpenDevRegKey), and neither
/// is ever closed. A traits type adds the close call of its handle type.
template <class H>
struct Win32HandleTraits {
  using Handle = H;
  static H invalid() noexcept { return nullptr; }
  static bool valid(H handle) noexcept {
    return handle != nullptr && handle != reinterpret_cast<H>(INVALID_HANDLE_VALUE);
  }
};

struct KernelHandleTraits : Win32HandleTraits<HANDLE> {
  static BOOL close(HANDLE handle) noexcept { return CloseHandle(handle); }
};

struct RegistryKeyTraits : Win32HandleTraits<HKEY> {
  static LONG close(HKEY key) noexcept { return RegCloseKey(key); }
};

using UniqueKernelHandle = UniqueHandle<KernelHandleTraits>;
using UniqueRegistryKey = UniqueHandle<RegistryKeyTraits>;

}  // namespace platform::detail
