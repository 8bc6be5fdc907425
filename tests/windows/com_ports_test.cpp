// The Windows port registry read for real: run by tests/e2e/win_com_ports.sh in a prepared wine prefix.
#include "platform/com_ports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "serial_core/serial/port_enumeration.hpp"

namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// ZELTO_EXPECT_COM_PORTS names ports the registry must list once each,
// ZELTO_REJECT_COM_PORTS the data of values that are no strings and must not
// be listed. Without them the machine's ports are unknown and the test skips.
TEST(ComPortsOnWindows, ListsTheStringValuesOfTheSerialPortRegistry) {
  const auto expected = platform::get_env("ZELTO_EXPECT_COM_PORTS");
  if (!expected) GTEST_SKIP() << "needs a prepared prefix (tests/e2e/win_com_ports.sh)";
  const auto rejected = platform::get_env("ZELTO_REJECT_COM_PORTS").value_or("");

  const auto names = serial_core::registry_com_ports();
  for (const auto& name : names) std::cout << "registry: [" << name << "]\n";
  for (const auto& name : split(*expected)) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  }
  for (const auto& name : split(rejected)) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return serial_core::com_number(a) < serial_core::com_number(b);
  }));

  // SetupAPI may describe some of them; every registry port is listed once either way.
  for (const auto& record : platform::com_device_records()) {
    std::cout << "device record: [" << record.port_name << "] " << record.friendly_name.value_or("-") << " | "
              << record.hardware_id.value_or("-") << "\n";
  }
  const auto ports = serial_core::list_ports(false);
  std::vector<std::string> unique_names = names;
  unique_names.erase(std::unique(unique_names.begin(), unique_names.end()), unique_names.end());
  std::vector<std::string> listed;
  for (const auto& port : ports) {
    std::cout << "port: " << port.describe()
              << (port.is_candidate ? "" : " excluded: " + port.exclusion_reason) << "\n";
    listed.push_back(port.port_name);
  }
  std::sort(unique_names.begin(), unique_names.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, unique_names);
}

}  // namespace
