// The machine's COM ports as raw facts: the port registry's names and the device-property records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// The device properties one device-class walk found for a port, as UTF-8
/// (Windows hands them out as UTF-16; on Linux they are sysfs and side-file
/// bytes, which the caller decodes with replacement); a field is empty when its
/// read failed.
struct ComDeviceRecord {
  std::string port_name;
  std::optional<std::string> friendly_name;
  std::optional<std::string> hardware_id;
  std::optional<std::string> class_name;
  std::optional<std::string> service;
  std::optional<std::string> enumerator;
};

/// The port names of the port registry, in the registry's order, unsorted and
/// possibly repeated. Empty when the registry cannot be read.
/// Windows: the string values of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM (the data,
/// not the value names; trailing NULs removed; other value types skipped).
/// Linux: the entries of `com_map_dir()` named "COM" and digits that are, or
/// link to, a character device; dangling links and other files are no ports.
/// Thread safety: any thread.
[[nodiscard]] std::vector<std::string> com_port_names();

/// The same, but nothing when the port registry exists and cannot be read, so
/// that a failed read is not taken for a machine without ports. A registry
/// that does not exist at all (Windows removes the key with the last port; the
/// COM map folder may be missing) is an empty list.
[[nodiscard]] std::optional<std::vector<std::string>> try_com_port_names();

/// The device-property records, in walk order: on Windows every present device
/// of the Ports class, then of the Modem class, that has a readable PortName;
/// a later record for the same port overrides field by field. On Linux one
/// record per port of `com_port_names()`: the USB facts sysfs holds for the
/// linked tty, overridden field by field by the side file "<name>.device.json"
/// of the COM map folder. Records may name ports the registry does not list.
/// Thread safety: any thread.
[[nodiscard]] std::vector<ComDeviceRecord> com_device_records();

namespace detail {
/// The text of a registry string value from its raw UTF-16LE bytes: decoded
/// with replacement, trailing NULs removed, and for a multi-string the NULs
/// between its items turned into line feeds (no NUL stays inside the text).
[[nodiscard]] std::string registry_value_text(std::string_view bytes, bool multi_string);

/// The UTF-8 text of a wide device property read into a zeroed buffer
/// (`buffer` is the whole buffer as UTF-16LE bytes, `returned` the size in
/// bytes the system reported): the returned size, at most the buffer's,
/// decoded with replacement and without its trailing NULs.
[[nodiscard]] std::string property_text(std::string_view buffer, std::uint32_t returned);

/// The first string of a wide multi-string property read into a zeroed buffer,
/// as UTF-8: the UTF-16 units before the first NUL unit, or those of the
/// returned size (at most the buffer's) when the buffer holds no NUL unit.
[[nodiscard]] std::string first_of_multi_string(std::string_view buffer, std::uint32_t returned);
}  // namespace detail

#ifndef _WIN32
namespace detail {
/// Linux: the properties sysfs under `sysfs_root` gives for the character
/// device `major:minor` when it belongs to a USB device: hardware id
/// "USB\VID_xxxx&PID_yyyy" (upper-case hex), the driver as service, the USB
/// product string as friendly name, class "Ports" and enumerator "USB".
/// A record with no fields set for any other device.
[[nodiscard]] ComDeviceRecord sysfs_usb_record(const std::filesystem::path& sysfs_root, unsigned major,
                                               unsigned minor);

/// Linux: overrides the record's fields with those of the JSON side file
/// (friendly_name, hardware_id, class, service, enumerator; string values only).
/// A missing or unreadable file changes nothing.
void apply_side_file(const std::filesystem::path& side_file, ComDeviceRecord& record);
}  // namespace detail
#endif

}  // namespace platform
