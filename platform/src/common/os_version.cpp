// The parts of the OS text that are the same on every system.
#include "platform/os_version.hpp"

#include <string>

namespace platform::detail {

namespace {

constexpr unsigned long kFirstWindows11Build = 22000;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The build as a number; nothing for an empty text, other characters or an overflow.
std::optional<unsigned long> build_number(std::string_view build) {
  if (build.empty() || build.size() > 9) return std::nullopt;
  unsigned long n = 0;
  for (const char c : build) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  return n;
}

}  // namespace

std::string windows_product_name(std::string_view product, std::string_view build) {
  std::string name(product);
  const auto number = build_number(build);
  if (!number || *number < kFirstWindows11Build) return name;
  constexpr std::string_view kOld = "Windows 10";
  for (auto at = name.find(kOld); at != std::string::npos; at = name.find(kOld, at + 1)) {
    const std::size_t end = at + kOld.size();
    if (end < name.size() && is_digit(name[end])) continue;  // "Windows 100" is another name
    name[end - 1] = '1';
    break;
  }
  return name;
}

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
