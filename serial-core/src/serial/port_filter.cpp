// The fixed device filter over the device properties of a COM port.
#include "serial_core/serial/port_filter.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "support/logger.hpp"
#include "support/unicode_upper.hpp"

namespace serial_core {
namespace {

constexpr std::string_view kTarget = "serial_core::serial_port";

// A pattern and the label reported for it; see the field comment for test_device.
struct Rule {
  std::string_view pattern;
  std::string_view label;
  bool test_device;  // accepted when test devices are allowed
};

// Service rules need an exact match, unlike the substring matches of the vendor and name rules.
constexpr std::array<Rule, 9> kServiceRules{{
    {"BTHMODEM", "Bluetooth modem", false},
    {"BTHSPP", "Bluetooth serial", false},
    {"RFCOMM", "Bluetooth RFCOMM", false},
    {"MOUCLASS", "Mouse driver", false},
    {"MOUHID", "HID mouse", false},
    {"SERMOUSE", "Serial mouse", false},
    {"KBDCLASS", "Keyboard driver", false},
    {"KBDHID", "HID keyboard", false},
    {"IRENUM", "Infrared enumerator", false},
}};

// USB-serial bridge makers whose chips scales are built on; they win over the
// maker list below even when a hardware id names both.
constexpr std::array<std::string_view, 5> kSerialBridgeVendors{"VID_1A86", "VID_0403", "VID_067B", "VID_10C4",
                                                               "VID_1A40"};

// Matched as substrings of the hardware id; the first rule in array order that matches decides.
constexpr std::array<Rule, 14> kVendorRules{{
    {"VID_045E", "Microsoft device", false},
    {"VID_046D", "Logitech device", false},
    {"VID_04CA", "Lite-On device", false},
    {"VID_0BDA", "Realtek device", false},
    {"VID_0CF3", "Qualcomm/Atheros WiFi", false},
    {"VID_8087", "Intel Bluetooth", false},
    {"VID_0A5C", "Broadcom Bluetooth", false},
    {"VID_0489", "Foxconn Bluetooth", false},
    {"VID_13D3", "IMC Networks BT/WiFi", false},
    {"VID_2341", "Arduino", true},
    {"VID_1B4F", "SparkFun", true},
    {"VID_2E8A", "Raspberry Pi Pico", true},
    {"VID_1366", "SEGGER J-Link", false},
    {"VID_0483", "STMicroelectronics", true},
}};

constexpr std::array<Rule, 7> kNameRules{{
    {"ARDUINO", "Arduino board", true},
    {"TEENSY", "Teensy board", true},
    {"STM32", "STM32 debug probe", true},
    {"ST-LINK", "ST-Link debug probe", false},
    {"SEGGER", "J-Link debug probe", false},
    {"J-LINK", "J-Link debug probe", false},
    {"IRDA", "Infrared port", false},
}};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Not a candidate, the label as reason, and no info line.
FilterDecision excluded(std::string_view label) {
  return {false, std::string(label), std::nullopt};
}

}  // namespace

// Every property is upper-cased, so matching ignores case. The checks run in a fixed order, and
// the first hit ends the filter: device class, service, enumerator, bridge vendors, vendor rules,
// then name rules. So a bridge chip behind a Bluetooth enumerator is still excluded.
FilterDecision apply_device_filter(const PortInfo& port, bool allow_test_devices) {
  const std::string class_name = support::to_upper_full(port.class_name);
  const std::string service = support::to_upper_full(port.service);
  const std::string enumerator = support::to_upper_full(port.enumerator);
  const std::string hardware_id = support::to_upper_full(port.hardware_id);
  const std::string friendly_name = support::to_upper_full(port.friendly_name);

  if (class_name == "MODEM") return excluded("Modem device class");
  for (const Rule& rule : kServiceRules) {
    if (service == rule.pattern) return excluded(rule.label);
  }
  if (enumerator == "BTHENUM") return excluded("Bluetooth bus (BTHENUM)");
  for (std::string_view vendor : kSerialBridgeVendors) {
    // A bridge vendor returns the same default decision as a port that matches nothing, skipping
    // the vendor and name rules. A hardware id naming both VID_1A86 and VID_045E gets this
    // decision.
    if (contains(hardware_id, vendor)) return {};
  }
  for (const Rule& rule : kVendorRules) {
    if (!contains(hardware_id, rule.pattern)) continue;
    // An allowed test device becomes a candidate with an empty reason and an info line; without
    // allow_test_devices, the same device, an Arduino for example, is excluded under its label.
    if (allow_test_devices && rule.test_device) {
      return {true, "", fmt::format("Test device allowed: {} ({})", port.port_name, rule.label)};
    }
    return excluded(rule.label);
  }
  // Looked for anywhere in the upper-cased friendly name, for example "ARDUINO" inside "Arduino
  // Uno (COM3)".
  for (const Rule& rule : kNameRules) {
    if (!contains(friendly_name, rule.pattern)) continue;
    if (allow_test_devices && rule.test_device) {
      return {true, "",
              fmt::format("Test device allowed: {} ({}, matched by name)", port.port_name, rule.label)};
    }
    return excluded(rule.label);
  }
  return {};
}

// Logs the info line, given only for allowed test devices, and writes the decision into the port.
void filter_port(PortInfo& port, bool allow_test_devices) {
  FilterDecision decision = apply_device_filter(port, allow_test_devices);
  if (decision.info_line) support::logger::info(kTarget, "{}", *decision.info_line);
  port.is_candidate = decision.is_candidate;
  port.exclusion_reason = std::move(decision.reason);
}

// Independent of the filter: either vendor id in the hardware id, or CH340, CH341 or QINHENG
// anywhere in the service or friendly name, marks the port.
bool is_ch34x(const PortInfo& port) {
  const std::string hardware_id = support::to_upper_full(port.hardware_id);
  if (contains(hardware_id, "VID_1A86") || contains(hardware_id, "VID_4348")) return true;
  const std::string service = support::to_upper_full(port.service);
  const std::string friendly_name = support::to_upper_full(port.friendly_name);
  for (std::string_view mark : {"CH340", "CH341", "QINHENG"}) {
    if (contains(service, mark) || contains(friendly_name, mark)) return true;
  }
  return false;
}

}  // namespace serial_core
