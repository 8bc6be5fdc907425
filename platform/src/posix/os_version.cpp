// Linux: the OS text from /etc/os-release and the kernel release.
#include "platform/os_version.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace platform {

std::string os_version_text() {
  std::string content;
  // /usr/lib/os-release is the documented fallback when /etc has none.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    content = ss.str();
    break;
  }
  const auto name = detail::os_release_value(content, "NAME");
  if (!name) return "Linux (version unknown)";
  const auto version = detail::os_release_value(content, "VERSION_ID");
  struct utsname uts {};
  const std::string kernel = ::uname(&uts) == 0 ? std::string(uts.release) : std::string();
  return detail::compose_os_text(*name, version.value_or(""), kernel);
}

}  // namespace platform
