// Windows: the OS text from the registry's CurrentVersion key.
#include "platform/os_version.hpp"

#include <windows.h>

#include <optional>
#include <string>

#include "platform/text.hpp"
#include "win32/unique_handles.hpp"

namespace platform {

namespace {

// A string value (REG_SZ or REG_EXPAND_SZ, not expanded) as UTF-8.
std::optional<std::string> string_value(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  // The stored value may or may not carry its terminating NUL.
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return wide_to_utf8_lossy(value);
}

}  // namespace

std::string os_version_text() {
  detail::UniqueRegistryKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ,
                    key.out()) != ERROR_SUCCESS) {
    return "Windows (version unknown)";
  }
  const auto product = string_value(key.get(), L"ProductName");
  if (!product) return "Windows (version unknown)";
  const auto version = string_value(key.get(), L"DisplayVersion");
  const auto build = string_value(key.get(), L"CurrentBuildNumber");
  return detail::compose_os_text(detail::windows_product_name(*product, build.value_or("")),
                                 version.value_or(""), build.value_or(""));
}

}  // namespace platform
