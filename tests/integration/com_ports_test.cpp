// Port enumeration on Linux: a COM map folder of real pseudo-terminals, side files, a sysfs tree.
#include "platform/com_ports.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "serial_core/serial/port_enumeration.hpp"
#include "support/logger.hpp"

namespace fs = std::filesystem;

namespace {

using platform::ComDeviceRecord;
using serial_core::PortInfo;
using test_support::TempDir;
using test_support::write_file;

// One open pseudo-terminal pair; the slave's path stands for a serial device.
class Pty {
 public:
  // openpty writes the slave's path into name. If it fails, the constructor throws, so a test
  // cannot run without a real pseudo-terminal.
  Pty() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path_ = name;
  }
  // Both ends stay open for the object's life. Until then the slave path is a live character
  // device that the enumerator can stat.
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  // A copy would close the same two descriptors a second time.
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Points the COM map folder at a test folder for the life of the object.
class ComDirOverride {
 public:
  // The earlier value is remembered so the destructor can restore it. A variable that was unset
  // before is unset again, not left set to an empty string.
  explicit ComDirOverride(const fs::path& dir) {
    if (const char* old = std::getenv("ZELTO_COM_DIR")) previous_ = old;
    ::setenv("ZELTO_COM_DIR", dir.c_str(), 1);
  }
  ~ComDirOverride() {
    if (previous_) {
      ::setenv("ZELTO_COM_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("ZELTO_COM_DIR");
    }
  }
  ComDirOverride(const ComDirOverride&) = delete;
  ComDirOverride& operator=(const ComDirOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};

std::vector<std::string> names_of(const std::vector<PortInfo>& ports) {
  std::vector<std::string> names;
  for (const auto& p : ports) names.push_back(p.port_name);
  return names;
}

TEST(ComMapFolder, ListsCharacterDevicesNamedLikePortsWithTheirSideFiles) {
  TempDir dir;
  const fs::path ports = dir.path() / "ports";
  fs::create_directories(ports);
  Pty scale;
  Pty board;
  // COM12 is linked before COM3, and "COM12" sorts before "COM3" as text, yet the expected lists
  // put COM3 first.
  fs::create_symlink(scale.path(), ports / "COM12");
  fs::create_symlink(board.path(), ports / "COM3");
  fs::create_symlink("/dev/null", ports / "COM20");       // any character device
  fs::create_symlink(ports / "missing", ports / "COM5");  // dangling
  write_file(ports / "COM6", "not a device");             // regular file
  fs::create_directory(ports / "COM8");                   // folder
  fs::create_symlink(ports / "COM6", ports / "COM9");     // link to a regular file
  fs::create_symlink(scale.path(), ports / "ttyUSB0");    // not a port name
  fs::create_symlink(scale.path(), ports / "com4");       // lower case is not a port name
  write_file(
      ports / "COM3.device.json",
      R"({"friendly_name": "Arduino Uno", "hardware_id": "USB\\VID_2341&PID_0043", "class": "Ports"})");
  // The literal is split after the \xB0 escape because a hex escape swallows every hex digit that
  // follows, and C is one. Splitting keeps "C" as its own character.
  write_file(ports / "COM12.device.json",
             "{\"friendly_name\": \"Waage \xB0"
             "C\", \"service\": 7}");
  // A side file alone does not list a port: COM5 has one, but its link dangles.
  write_file(ports / "COM5.device.json", R"({"friendly_name": "gone"})");
  // The override is declared after the folder is filled. It must outlive every listing call below.
  const ComDirOverride com_dir(ports);

  const fs::path log = dir.path() / "log" / "service.log";
  // The logger is pointed at a file before listing so that the enumeration's lines can be checked
  // afterwards.
  support::logger::init(log.string(), 10, 3);

  // Only COM3, COM12 and COM20 remain. Each is a character device behind a name made of upper-case
  // COM and digits; every other entry set up above is dropped.
  EXPECT_EQ(serial_core::registry_com_ports(), (std::vector<std::string>{"COM3", "COM12", "COM20"}));

  const auto strict = serial_core::list_ports_no_test_devices();
  ASSERT_EQ(names_of(strict), (std::vector<std::string>{"COM3", "COM12", "COM20"}));
  EXPECT_EQ(strict[0],
            (PortInfo{"COM3", "Arduino Uno", "USB\\VID_2341&PID_0043", "Ports", "", "", "Arduino", false}));
  // Invalid UTF-8 in a side file is replaced; a value that is no text is ignored.
  EXPECT_EQ(strict[1], (PortInfo{"COM12",
                                 "Waage \xEF\xBF\xBD"
                                 "C",
                                 "", "", "", "", "", true}));
  EXPECT_EQ(strict[1].describe(),
            "Waage \xEF\xBF\xBD"
            "C (COM12)");
  EXPECT_EQ(strict[2], (PortInfo{"COM20", "", "", "", "", "", "", true}));

  const auto allowed = serial_core::list_ports(true);
  ASSERT_EQ(names_of(allowed), (std::vector<std::string>{"COM3", "COM12", "COM20"}));
  EXPECT_TRUE(allowed[0].is_candidate);
  EXPECT_EQ(allowed[0].exclusion_reason, "");

  // The logger is flushed before the file is read, so buffered lines are on disk when they are
  // searched.
  support::logger::flush();
  const std::string text = test_support::read_file(log);
  EXPECT_NE(text.find("[INFO] Enumerated 3 COM port(s)"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] Test device allowed: COM3 (Arduino)"), std::string::npos) << text;

  // A port that goes away is gone from the next list.
  fs::remove(ports / "COM12");
  // The name is removed while the pseudo-terminal is still open. The next list drops it anyway, so
  // listing reads the folder again each time rather than reusing an earlier result.
  EXPECT_EQ(names_of(serial_core::list_ports(false)), (std::vector<std::string>{"COM3", "COM20"}));
}

TEST(ComMapFolder, MissingFolderListsNothing) {
  TempDir dir;
  const ComDirOverride com_dir(dir.path() / "absent");
  // An absent folder gives empty lists, not a failure.
  EXPECT_TRUE(platform::com_port_names().empty());
  EXPECT_TRUE(serial_core::list_ports(true).empty());
}

// A fake sysfs: a usb-serial adapter, a CDC-ACM board, a built-in UART.
class FakeSysfs {
 public:
  // dir_ is declared before root_, so the temporary folder exists when root_ is built from it.
  FakeSysfs() : root_(dir_.path() / "sys") {
    const fs::path usb = root_ / "devices/pci0000:00/0000:00:14.0/usb1";
    attribute(usb, "idVendor", "1d6b\n");  // the root hub must not be taken for the adapter
    attribute(usb, "idProduct", "0002\n");

    // CH340 on ttyUSB0: tty -> usb-serial port (driver ch341-uart) -> interface -> device.
    const fs::path ch340 = usb / "1-2";
    attribute(ch340, "idVendor", "1a86\n");
    attribute(ch340, "idProduct", "7523\n");
    attribute(ch340, "product", "USB Serial\n");
    const fs::path port = ch340 / "1-2:1.0/ttyUSB0";
    fs::create_directories(port / "tty/ttyUSB0");
    fs::create_directories(root_ / "bus/usb-serial/drivers/ch341-uart");
    // The name of the driver link's target is what the record is expected to report as its
    // service, here ch341-uart.
    fs::create_symlink(root_ / "bus/usb-serial/drivers/ch341-uart", port / "driver");
    fs::create_symlink(port, port / "tty/ttyUSB0/device");
    // dev/char/<major>:<minor> links to the tty's class folder. The lookup is asked by these
    // numbers and starts its walk there.
    char_link("188:0", port / "tty/ttyUSB0");

    // Arduino on ttyACM0: tty -> interface (driver cdc_acm) -> device without a product string.
    const fs::path board = usb / "1-3";
    attribute(board, "idVendor", "2341\n");
    attribute(board, "idProduct", "0043\n");
    const fs::path iface = board / "1-3:1.0";
    fs::create_directories(iface / "tty/ttyACM0");
    fs::create_directories(root_ / "bus/usb/drivers/cdc_acm");
    fs::create_symlink(root_ / "bus/usb/drivers/cdc_acm", iface / "driver");
    // The device link leads back to the interface, so walking upward reaches 1-3 with its
    // idVendor, not the root hub higher up.
    fs::create_symlink(iface, iface / "tty/ttyACM0/device");
    char_link("166:0", iface / "tty/ttyACM0");

    // ttyS0 on a platform UART: no USB device above it.
    const fs::path uart = root_ / "devices/platform/serial8250";
    fs::create_directories(uart / "tty/ttyS0");
    fs::create_directories(root_ / "bus/platform/drivers/serial8250");
    fs::create_symlink(root_ / "bus/platform/drivers/serial8250", uart / "driver");
    fs::create_symlink(uart, uart / "tty/ttyS0/device");
    // This UART has a driver link but no USB device above it, so the record for 4:64 is expected
    // to stay empty.
    char_link("4:64", uart / "tty/ttyS0");

    // A virtual console: a class entry without a device link.
    fs::create_directories(root_ / "devices/virtual/tty/tty1");
    // The virtual console has no device link, so the walk ends at once.
    char_link("4:1", root_ / "devices/virtual/tty/tty1");
  }

  [[nodiscard]] const fs::path& root() const { return root_; }

 private:
  static void attribute(const fs::path& dir, const char* name, const char* text) {
    fs::create_directories(dir);
    write_file(dir / name, text);
  }
  void char_link(const char* numbers, const fs::path& target) {
    fs::create_directories(root_ / "dev/char");
    fs::create_symlink(target, root_ / "dev/char" / numbers);
  }

  TempDir dir_;
  fs::path root_;
};

struct SysfsCase {
  const char* name;
  unsigned major;
  unsigned minor;
  ComDeviceRecord expected;
};

TEST(Sysfs, DescribesUsbSerialAdaptersOnly) {
  const FakeSysfs sysfs;
  // The expected ids show the vendor and product digits upper-cased, for example 1a86 becoming
  // VID_1A86. A device with no product file leaves friendly_name as nullopt, not "". The port name
  // stays empty, and 136:3 has no dev/char link at all.
  const SysfsCase cases[] = {
      {"usb-serial", 188, 0, {"", "USB Serial", "USB\\VID_1A86&PID_7523", "Ports", "ch341-uart", "USB"}},
      {"cdc-acm", 166, 0, {"", std::nullopt, "USB\\VID_2341&PID_0043", "Ports", "cdc_acm", "USB"}},
      {"built-in UART", 4, 64, {}},
      {"virtual console", 4, 1, {}},
      {"unknown device", 136, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = platform::detail::sysfs_usb_record(sysfs.root(), c.major, c.minor);
    // Fields are compared one by one so a failure names the field that differs.
    EXPECT_EQ(record.port_name, c.expected.port_name);
    EXPECT_EQ(record.friendly_name, c.expected.friendly_name);
    EXPECT_EQ(record.hardware_id, c.expected.hardware_id);
    EXPECT_EQ(record.class_name, c.expected.class_name);
    EXPECT_EQ(record.service, c.expected.service);
    EXPECT_EQ(record.enumerator, c.expected.enumerator);
  }
}

struct SideFileCase {
  const char* name;
  std::optional<std::string> content;  // nothing: no file
  ComDeviceRecord expected;
};

TEST(SideFile, OverridesFieldByField) {
  const ComDeviceRecord base{"COM4", "USB Serial", "USB\\VID_1A86&PID_7523", "Ports", "ch341-uart", "USB"};
  // A key that is present with a text value wins even when the text is empty. Non-text values,
  // unknown keys (the file's key is "class", not "class_name"), port_name, broken JSON and a
  // top-level array all leave the base untouched.
  const SideFileCase cases[] = {
      {"no file", std::nullopt, base},
      {"every field",
       R"({"friendly_name": "Scale", "hardware_id": "FTDIBUS\\X", "class": "Modem", "service": "s", "enumerator": "e"})",
       {"COM4", "Scale", "FTDIBUS\\X", "Modem", "s", "e"}},
      {"one field",
       R"({"service": "BTHSPP"})",
       {"COM4", "USB Serial", "USB\\VID_1A86&PID_7523", "Ports", "BTHSPP", "USB"}},
      {"empty text overrides",
       R"({"friendly_name": ""})",
       {"COM4", "", "USB\\VID_1A86&PID_7523", "Ports", "ch341-uart", "USB"}},
      {"values that are no text", R"({"friendly_name": null, "class": ["Modem"], "service": 1})", base},
      {"unknown keys and the port name", R"({"port_name": "COM9", "class_name": "Modem"})", base},
      {"not JSON", "{friendly_name: Scale", base},
      {"not an object", R"(["Scale"])", base},
      {"invalid UTF-8",
       "{\"friendly_name\": \"\xFFScale\"}",
       {"COM4", "\xEF\xBF\xBDScale", "USB\\VID_1A86&PID_7523", "Ports", "ch341-uart", "USB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so a file written by one case can never be seen by the "no
    // file" case.
    TempDir dir;
    const fs::path file = dir.path() / "COM4.device.json";
    if (c.content) write_file(file, *c.content);
    // The record starts as a copy of base, so any field the side file does not set must come out
    // unchanged.
    ComDeviceRecord record = base;
    platform::detail::apply_side_file(file, record);
    EXPECT_EQ(record.port_name, c.expected.port_name);
    EXPECT_EQ(record.friendly_name, c.expected.friendly_name);
    EXPECT_EQ(record.hardware_id, c.expected.hardware_id);
    EXPECT_EQ(record.class_name, c.expected.class_name);
    EXPECT_EQ(record.service, c.expected.service);
    EXPECT_EQ(record.enumerator, c.expected.enumerator);
  }
}

}  // namespace
