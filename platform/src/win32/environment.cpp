// Windows: environment, executable path and the program-data folder.
#include "platform/environment.hpp"

#include <windows.h>

#include <system_error>
#include <vector>

#include "platform/text.hpp"

namespace platform {

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wname = utf8_to_wide(name);
  DWORD needed = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), needed);
  // Without a buffer the first call gives the size with the terminating zero, while this call
  // gives the characters copied without it: for "abc" needed is 4 and got is 3. A got of needed or
  // more means the value grew between the two calls, and the read is given up rather than tried
  // again.
  if (got == 0 || got >= needed) return std::nullopt;
  value.resize(got);
  return wide_to_utf8_strict(value);
}

// An empty optional passes null, which removes the variable.
void set_env(const std::string& name, const std::optional<std::string>& value) {
  SetEnvironmentVariableW(utf8_to_wide(name).c_str(), value ? utf8_to_wide(*value).c_str() : nullptr);
}

std::optional<std::filesystem::path> executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A count below the buffer size is the whole path; a count equal to it means the path was cut.
    // The buffer then doubles, 260, 520 up to 33280, and a path still cut at that size gives
    // nothing.
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path program_data_dir() { return std::filesystem::path(L"C:\\ProgramData"); }

std::string resolve_default_path(const std::string& windows_path) { return windows_path; }

std::filesystem::path com_map_dir() { return {}; }

// Relative paths opened later then resolve against the executable's folder.
bool chdir_to_executable_dir() {
  auto exe = executable_path();
  if (!exe) return false;
  return SetCurrentDirectoryW(exe->parent_path().c_str()) != 0;
}

}  // namespace platform
