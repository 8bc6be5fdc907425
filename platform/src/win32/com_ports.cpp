// Windows: COM port names from the SERIALCOMM registry key, device properties from SetupAPI.
#include "platform/com_ports.hpp"

#include <windows.h>
// setupapi.h needs the declarations of windows.h first.
#include <setupapi.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/text.hpp"
#include "win32/unique_handles.hpp"

namespace platform {
namespace {

struct DeviceInfoSetTraits : detail::Win32HandleTraits<HDEVINFO> {
  static BOOL close(HDEVINFO set) noexcept { return SetupDiDestroyDeviceInfoList(set); }
};
using DeviceInfoSet = detail::UniqueHandle<DeviceInfoSetTraits>;

// {4D36E978-E325-11CE-BFC1-08002BE10318} and {4D36E96D-E325-11CE-BFC1-08002BE10318}.
constexpr GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr GUID kModemClass = {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The properties are read with the wide calls: the ANSI ones hand out the
// system code page (1252 on a German Windows), not UTF-8, so "Serielles
// USB-Gerät" would lose its "ä". A value longer than the first buffer is read
// again with the size the system asks for.
std::optional<std::string> read_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property,
                                         DWORD capacity_chars, bool multi_string) {
  std::vector<wchar_t> buffer(capacity_chars, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD type = 0;
    DWORD returned = 0;
    const auto bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                          reinterpret_cast<BYTE*>(buffer.data()), bytes, &returned)) {
      const std::string_view all(reinterpret_cast<const char*>(buffer.data()), bytes);
      return multi_string ? detail::first_of_multi_string(all, returned)
                          : detail::property_text(all, returned);
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || returned <= bytes) break;
    buffer.assign(returned / sizeof(wchar_t) + 2, L'\0');
  }
  return std::nullopt;
}

void walk_class(const GUID& class_guid, std::vector<ComDeviceRecord>& records) {
  const DeviceInfoSet set(SetupDiGetClassDevsW(&class_guid, nullptr, nullptr, DIGCF_PRESENT));
  if (!set.valid()) return;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!SetupDiEnumDeviceInfo(set.get(), index, &device)) break;

    wchar_t name[64] = {};
    DWORD name_size = sizeof(name);
    LONG status = ERROR_SUCCESS;
    {
      const detail::UniqueRegistryKey key(
          SetupDiOpenDevRegKey(set.get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ));
      if (!key.valid()) continue;
      status = RegQueryValueExW(key.get(), L"PortName", nullptr, nullptr, reinterpret_cast<BYTE*>(name),
                                &name_size);
    }
    if (status != ERROR_SUCCESS) continue;

    ComDeviceRecord record;
    record.port_name = detail::registry_value_text(
        std::string_view(reinterpret_cast<const char*>(name), std::min<DWORD>(name_size, sizeof(name))),
        false);
    record.friendly_name = read_property(set.get(), device, SPDRP_FRIENDLYNAME, 256, false);
    record.hardware_id = read_property(set.get(), device, SPDRP_HARDWAREID, 512, true);
    record.class_name = read_property(set.get(), device, SPDRP_CLASS, 64, false);
    record.service = read_property(set.get(), device, SPDRP_SERVICE, 64, false);
    record.enumerator = read_property(set.get(), device, SPDRP_ENUMERATOR_NAME, 64, false);
    records.push_back(std::move(record));
  }
}

}  // namespace

std::vector<std::string> com_port_names() {
  return try_com_port_names().value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> try_com_port_names() {
  std::vector<std::string> names;
  detail::UniqueRegistryKey key;
  const LONG opened =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, key.out());
  // Windows removes the key together with the last serial port.
  if (opened == ERROR_FILE_NOT_FOUND) return names;
  if (opened != ERROR_SUCCESS) return std::nullopt;
  DWORD max_name = 0;
  DWORD max_data = 0;
  if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &max_name,
                       &max_data, nullptr, nullptr) != ERROR_SUCCESS) {
    // The sizes are only a first guess; a value that needs more is read again.
    max_name = 256;
    max_data = 256;
  }
  std::vector<wchar_t> value_name(max_name + 2);
  std::vector<BYTE> data(max_data + 2);
  // The key may change while it is walked: the walk ends where the registry
  // says there are no more values, and a value that grew is read again with
  // room for it.
  for (DWORD index = 0;; ++index) {
    DWORD name_len = static_cast<DWORD>(value_name.size());
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    LONG status =
        RegEnumValueW(key.get(), index, value_name.data(), &name_len, nullptr, &type, data.data(), &size);
    if (status == ERROR_MORE_DATA) {
      value_name.resize(16384);
      data.resize(size + 2);
      name_len = static_cast<DWORD>(value_name.size());
      size = static_cast<DWORD>(data.size());
      status =
          RegEnumValueW(key.get(), index, value_name.data(), &name_len, nullptr, &type, data.data(), &size);
    }
    if (status == ERROR_NO_MORE_ITEMS) break;
    // A value that cannot be read is skipped; the walk goes on.
    if (status != ERROR_SUCCESS) continue;
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) continue;
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), size);
    names.push_back(detail::registry_value_text(bytes, type == REG_MULTI_SZ));
  }
  return names;
}

std::vector<ComDeviceRecord> com_device_records() {
  std::vector<ComDeviceRecord> records;
  walk_class(kPortsClass, records);
  walk_class(kModemClass, records);
  return records;
}

}  // namespace platform
