// COM port enumeration: the registry's names, the device details, the filter and the order.
#include "serial_core/serial/port_enumeration.hpp"

#include <algorithm>
#include <map>

#include "platform/text.hpp"
#include "serial_core/serial/port_filter.hpp"
#include "support/logger.hpp"

namespace serial_core {
namespace {

constexpr std::string_view kTarget = "serial_core::serial_port";

void fill_field(std::string& field, const std::optional<std::string>& value) {
  // A property that could not be read leaves what an earlier record gave.
  if (value) field = platform::utf8_lossy(*value);
}

}  // namespace

// "COM12" gives 12 and "COM+3" gives 3. A missing "COM" prefix, "COM" alone, any non-digit or a
// value above UINT32_MAX gives 0. The size check keeps front() from reading an empty view.
std::uint32_t com_number(std::string_view port_name) {
  if (port_name.size() < 4 || port_name.substr(0, 3) != "COM") return 0;
  std::string_view digits = port_name.substr(3);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit accumulator cannot overflow.
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

namespace {

// The sorted names, or nothing when the registry could not be read; logs the count either way.
std::optional<std::vector<std::string>> sorted_registry_names(const PortSource& source) {
  const auto raw = source.names();
  std::vector<std::string> names;
  // A failed read still logs a count, of zero, before returning nullopt.
  if (raw) {
    for (const std::string& name : *raw) names.push_back(platform::utf8_lossy(name));
  }
  // Sorting by number puts COM2 before COM10; names that give 0 come first, in registry order.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return com_number(a) < com_number(b); });
  support::logger::info(kTarget, "Enumerated {} COM port(s)", names.size());
  if (!raw) return std::nullopt;
  return names;
}

}  // namespace

std::vector<std::string> registry_com_ports(const PortSource& source) {
  // A registry that cannot be read yields the same empty list as one with no ports.
  return sorted_registry_names(source).value_or(std::vector<std::string>{});
}

std::vector<PortInfo> list_ports(bool allow_test_devices, const PortSource& source) {
  return try_list_ports(allow_test_devices, source).value_or(std::vector<PortInfo>{});
}

std::optional<std::vector<PortInfo>> try_list_ports(bool allow_test_devices, const PortSource& source) {
  const auto names = sorted_registry_names(source);
  if (!names) return std::nullopt;
  std::map<std::string, PortInfo> ports;
  // Keying by name folds duplicate registry names into one entry.
  for (const std::string& name : *names) ports[name].port_name = name;

  // Several records for one port each fill only the fields they could read, so later readable
  // values overwrite earlier ones.
  for (const platform::ComDeviceRecord& record : source.records()) {
    // The device walks never add ports the registry does not list.
    const auto it = ports.find(platform::utf8_lossy(record.port_name));
    if (it == ports.end()) continue;
    PortInfo& port = it->second;
    fill_field(port.friendly_name, record.friendly_name);
    fill_field(port.hardware_id, record.hardware_id);
    fill_field(port.class_name, record.class_name);
    fill_field(port.service, record.service);
    fill_field(port.enumerator, record.enumerator);
  }

  std::vector<PortInfo> result;
  result.reserve(ports.size());
  // The map iterates in string order (COM10 before COM2), hence the numeric re-sort below.
  for (auto& [name, port] : ports) {
    // Excluded ports stay in the result, marked as non-candidates with a reason.
    filter_port(port, allow_test_devices);
    result.push_back(std::move(port));
  }
  std::stable_sort(result.begin(), result.end(), [](const PortInfo& a, const PortInfo& b) {
    return com_number(a.port_name) < com_number(b.port_name);
  });
  return result;
}

std::vector<PortInfo> list_ports_no_test_devices(const PortSource& source) {
  return list_ports(false, source);
}

}  // namespace serial_core
