// The device filter that decides whether a COM port may be a scale, and the CH340/CH341 test.
#pragma once

#include <optional>
#include <string>

#include "serial_core/serial/port_info.hpp"

namespace serial_core {

/// The device filter's verdict on one port.
struct FilterDecision {
  bool is_candidate = true;
  /// The exclusion label; empty for a candidate.
  std::string reason;
  /// The Info line to log when a test device was let through; nothing otherwise.
  std::optional<std::string> info_line;

  friend bool operator==(const FilterDecision&, const FilterDecision&) = default;
};

/// Runs the fixed device filter over the port's class, service, enumerator,
/// hardware id and friendly name (compared in full Unicode upper case); the
/// first test that applies decides. With `allow_test_devices`, development
/// boards (Arduino, SparkFun, Raspberry Pi Pico, STMicroelectronics, Teensy,
/// STM32) are accepted, and the decision carries the Info line that says so.
/// Pure: logs nothing. Thread safety: any thread.
[[nodiscard]] FilterDecision apply_device_filter(const PortInfo& port, bool allow_test_devices);

/// Applies `apply_device_filter` to the port: sets the candidate flag and the
/// exclusion reason, and logs the decision's Info line when there is one.
void filter_port(PortInfo& port, bool allow_test_devices);

/// True for a CH340/CH341 (QinHeng) adapter, judged by the hardware id, service
/// and friendly name; ignores the candidate flag. Thread safety: any thread.
[[nodiscard]] bool is_ch34x(const PortInfo& port);

}  // namespace serial_core
