// Lists the machine's COM ports with their device details and the device filter's verdict.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com_ports.hpp"
#include "serial_core/serial/port_info.hpp"

namespace serial_core {

/// Where the raw facts of an enumeration come from. The default is the
/// machine's own port registry and device properties; tests inject records.
struct PortSource {
  /// The port registry's names, unsorted, possibly repeated; nothing when the
  /// registry could not be read.
  std::function<std::optional<std::vector<std::string>>()> names = platform::try_com_port_names;
  /// Device-property records in walk order; later records override earlier ones.
  std::function<std::vector<platform::ComDeviceRecord>()> records = platform::com_device_records;
};

/// The port registry's names sorted by `com_number` (ascending, stable).
/// Logs Info "Enumerated {} COM port(s)" on every call, with 0 when the
/// registry cannot be read. Thread safety: any thread.
[[nodiscard]] std::vector<std::string> registry_com_ports(const PortSource& source = {});

/// Every port of the registry (a repeated name once) with the device details
/// of the records that name it (records for ports the registry does not list
/// are ignored), the device filter applied, sorted by `com_number` (ascending,
/// stable; equal numbers in name order). Excluded ports stay in the list.
/// Thread safety: any thread.
[[nodiscard]] std::vector<PortInfo> list_ports(bool allow_test_devices, const PortSource& source = {});

/// `list_ports`, but nothing when the port registry could not be read, so that
/// the scan and the hot-plug tracking do not take a failed read for a machine
/// whose ports have all gone.
[[nodiscard]] std::optional<std::vector<PortInfo>> try_list_ports(bool allow_test_devices,
                                                                  const PortSource& source = {});

/// `list_ports` with test devices not allowed (the detection wizard's list).
[[nodiscard]] std::vector<PortInfo> list_ports_no_test_devices(const PortSource& source = {});

/// The number after an upper-case "COM" when the whole rest of the name is a
/// decimal number that fits 32 bits unsigned (one optional '+', then ASCII
/// digits only); otherwise 0. "COM07" gives 7, "com3" and "COM3A" give 0.
[[nodiscard]] std::uint32_t com_number(std::string_view port_name);

}  // namespace serial_core
