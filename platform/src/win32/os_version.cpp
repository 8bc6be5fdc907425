// Windows: the OS text from the registry's CurrentVersion key.
#include "platform/os_version.hpp"

#include <windows.h>

#include <optional>
#include <string>

#include "platform/text.hpp"

namespace platform {

namespace {

class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  [[nodiscard]] bool open_for_reading(HKEY root, const wchar_t* sub_key) {
    return RegOpenKeyExW(root, sub_key, 0, KEY_READ, &key_) == ERROR_SUCCESS;
  }

  // A string value (REG_SZ or REG_EXPAND_SZ, not expanded) as UTF-8.
  [[nodiscard]] std::optional<std::string> string_value(const wchar_t* name) const {
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(key_, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    value.resize(size / sizeof(wchar_t));
    // The stored value may or may not carry its terminating NUL.
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return wide_to_utf8_lossy(value);
  }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

std::string os_version_text() {
  RegistryKey key;
  if (!key.open_for_reading(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")) {
    return "Windows (version unknown)";
  }
  const auto product = key.string_value(L"ProductName");
  if (!product) return "Windows (version unknown)";
  const auto version = key.string_value(L"DisplayVersion");
  const auto build = key.string_value(L"CurrentBuildNumber");
  return detail::compose_os_text(*product, version.value_or(""), build.value_or(""));
}

}  // namespace platform
