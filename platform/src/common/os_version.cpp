// The parts of the OS text that are the same on every system.
#include "platform/os_version.hpp"

#include <string>

namespace platform::detail {

std::string compose_os_text(std::string_view product, std::string_view version, std::string_view build) {
  std::string text;
  text.append(product).append(" ").append(version).append(" (build ").append(build).append(")");
  return text;
}

std::optional<std::string> os_release_value(std::string_view content, std::string_view key) {
  std::optional<std::string> found;
  while (!content.empty()) {
    const auto end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view raw = line.substr(key.size() + 1);
    std::string value;
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
    } else if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      value = raw.substr(1, raw.size() - 2);
    } else {
      value = raw;
    }
    // A later assignment wins, as when the file is sourced by a shell.
    found = std::move(value);
  }
  return found;
}

}  // namespace platform::detail
