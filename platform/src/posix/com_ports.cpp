// Linux: COM ports from the COM map folder, device properties from sysfs and side files.
#include "platform/com_ports.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/text.hpp"

namespace platform {
namespace {

// "COM" and one or more ASCII digits; side files ("COM3.device.json") and
// anything else in the folder are not ports.
bool is_port_entry_name(std::string_view name) {
  if (name.size() < 4 || name.substr(0, 3) != "COM") return false;
  for (char c : name.substr(3)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The entry itself, or the target of its link, must be a character device.
// A dangling link fails the status call and so is no port.
bool is_character_device(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::is_character_file(status);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// A sysfs attribute: its text without the trailing newline and blanks.
std::optional<std::string> read_attribute(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ' || text->back() == '\r')) {
    text->pop_back();
  }
  return text;
}

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

namespace detail {

ComDeviceRecord sysfs_usb_record(const std::filesystem::path& sysfs_root, unsigned major, unsigned minor) {
  ComDeviceRecord record;
  std::error_code ec;
  const auto root = std::filesystem::canonical(sysfs_root, ec);
  if (ec) return record;
  const auto char_dev = root / "dev" / "char" / (std::to_string(major) + ":" + std::to_string(minor));
  // The tty's "device" link names the serial port (usb-serial) or the USB
  // interface (cdc-acm); the USB device that owns it is up the tree.
  const auto device = std::filesystem::canonical(char_dev / "device", ec);
  if (ec) return record;

  std::filesystem::path usb_device;
  for (auto dir = device; dir != root && dir.has_relative_path(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "idVendor", ec) && std::filesystem::exists(dir / "idProduct", ec)) {
      usb_device = dir;
      break;
    }
  }
  if (usb_device.empty()) return record;
  const auto vendor = read_attribute(usb_device / "idVendor");
  const auto product_id = read_attribute(usb_device / "idProduct");
  if (!vendor || !product_id) return record;

  record.hardware_id = "USB\\VID_" + upper_ascii(*vendor) + "&PID_" + upper_ascii(*product_id);
  record.class_name = "Ports";
  record.enumerator = "USB";
  if (auto product = read_attribute(usb_device / "product")) record.friendly_name = *product;
  const auto driver = std::filesystem::canonical(device / "driver", ec);
  if (!ec) record.service = driver.filename().string();
  return record;
}

void apply_side_file(const std::filesystem::path& side_file, ComDeviceRecord& record) {
  const auto bytes = read_text(side_file);
  if (!bytes) return;
  // Invalid UTF-8 is replaced first; the JSON parser would reject it outright.
  const auto json = nlohmann::json::parse(utf8_lossy(*bytes), nullptr, false);
  if (!json.is_object()) return;
  const std::pair<const char*, std::optional<std::string> ComDeviceRecord::*> fields[] = {
      {"friendly_name", &ComDeviceRecord::friendly_name},
      {"hardware_id", &ComDeviceRecord::hardware_id},
      {"class", &ComDeviceRecord::class_name},
      {"service", &ComDeviceRecord::service},
      {"enumerator", &ComDeviceRecord::enumerator},
  };
  for (const auto& [key, member] : fields) {
    const auto it = json.find(key);
    if (it != json.end() && it->is_string()) record.*member = it->get<std::string>();
  }
}

}  // namespace detail

std::optional<std::vector<std::string>> try_com_port_names() {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(com_map_dir(), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return names;
    return std::nullopt;
  }
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (is_port_entry_name(name) && is_character_device(it->path())) names.push_back(name);
  }
  return names;
}

std::vector<std::string> com_port_names() {
  return try_com_port_names().value_or(std::vector<std::string>{});
}

std::vector<ComDeviceRecord> com_device_records() {
  std::vector<ComDeviceRecord> records;
  const auto dir = com_map_dir();
  for (const std::string& name : com_port_names()) {
    ComDeviceRecord record;
    struct stat st {};
    if (::stat((dir / name).c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
      record = detail::sysfs_usb_record("/sys", major(st.st_rdev), minor(st.st_rdev));
    }
    record.port_name = name;
    detail::apply_side_file(dir / (name + ".device.json"), record);
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace platform
