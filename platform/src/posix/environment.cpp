// Linux: environment, executable path and the program-data stand-in.
#include "platform/environment.hpp"

#include <cstdlib>
#include <system_error>

namespace platform {

// A variable that is set but empty gives an empty string; only a variable that is not set gives
// nothing.
std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// With nothing the variable is unset; with a value it is overwritten, because the third argument
// is 1.
void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  // /proc/self/exe is a link to the running binary; when it cannot be read, the answer is nothing.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::filesystem::path program_data_dir() {
  // A ProgramData variable that is set but empty counts as unset.
  if (auto v = get_env("ProgramData"); v && !v->empty()) return std::filesystem::path(*v);
  return std::filesystem::path("/var/lib");
}

std::string resolve_default_path(const std::string& windows_path) {
  static constexpr std::string_view kPrefix = "C:\\ProgramData\\";
  // The prefix comparison is case-sensitive, so "c:\programdata\x" is returned unchanged.
  // "C:\ProgramData\App\log.txt" becomes "/var/lib/App/log.txt".
  if (windows_path.size() < kPrefix.size() || windows_path.compare(0, kPrefix.size(), kPrefix) != 0) {
    return windows_path;
  }
  std::string rest = windows_path.substr(kPrefix.size());
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return (program_data_dir() / rest).string();
}

std::filesystem::path com_map_dir() {
  // A nonempty override variable takes the place of the default folder under program data.
  if (auto v = get_env("ZELTO_COM_DIR"); v && !v->empty()) return std::filesystem::path(*v);
  return program_data_dir() / "ZeltoCOMService" / "ports";
}

bool chdir_to_executable_dir() {
  auto exe = executable_path();
  if (!exe) return false;
  std::error_code ec;
  // The error_code overload reports a failed change as false and never throws.
  std::filesystem::current_path(exe->parent_path(), ec);
  return !ec;
}

}  // namespace platform
