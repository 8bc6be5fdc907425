// One enumerated COM port with its device details and the device filter's verdict.
#pragma once

#include <string>

namespace serial_core {

/// One COM port of the machine. Every text is empty when unknown.
struct PortInfo {
  /// The port name as the port registry lists it, such as "COM3".
  std::string port_name;
  /// The device's friendly name.
  std::string friendly_name;
  /// The first string of the device's hardware id list.
  std::string hardware_id;
  /// The device's setup class name ("class" in the device properties).
  std::string class_name;
  /// The name of the device's driver service.
  std::string service;
  /// The name of the bus enumerator.
  std::string enumerator;
  /// The device filter's label for an excluded port; empty for a candidate.
  std::string exclusion_reason;
  /// True unless the device filter excluded the port.
  bool is_candidate = true;

  /// The display label: "{friendly name} ({port name})", or the port name alone
  /// when the friendly name is empty.
  [[nodiscard]] std::string describe() const;

  friend bool operator==(const PortInfo&, const PortInfo&) = default;
};

}  // namespace serial_core
