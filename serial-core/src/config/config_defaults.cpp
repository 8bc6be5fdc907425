// Defaults of the configuration that depend on the system.
#include "platform/environment.hpp"
#include "serial_core/config/config.hpp"

namespace serial_core {

std::string default_log_path() {
  return platform::resolve_default_path("C:\\ProgramData\\ZeltoCOMService\\Logs\\ZeltoCOMService.log");
}

std::string default_audit_jsonl_path() {
  return platform::resolve_default_path("C:\\ProgramData\\ZeltoCOMService\\Logs\\audit.jsonl");
}

Config::Config() : log_path(default_log_path()), audit_jsonl_path(default_audit_jsonl_path()) {}

// Ports compare equal ignoring ASCII letter case only, so "com3" matches "COM3". Any other byte
// must match exactly, and names of different length never match.
bool FixedScale::matches_port(std::string_view name) const {
  if (name.size() != port.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    if (fold(name[i]) != fold(port[i])) return false;
  }
  return true;
}

}  // namespace serial_core
