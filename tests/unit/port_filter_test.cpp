// The device filter: the order of its tests, every label, the test-device exceptions.
#include "serial_core/serial/port_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using serial_core::PortInfo;

// One row of the table: the port details fed to the filter, the test-device flag, and the expected
// verdict, reason and info line. Each candidate row expects an empty reason, and only rows where
// an allowed test device passes expect an info line.
struct FilterCase {
  std::string name;  // what the row shows
  std::string class_name;
  std::string service;
  std::string enumerator;
  std::string hardware_id;
  std::string friendly_name;
  // When set, the Arduino, SparkFun, Raspberry Pi Pico and STMicroelectronics makers and the
  // Arduino, Teensy and STM32 names pass with an info line. J-Link and SEGGER makers and names,
  // ST-Link names and the other exclusions tested with the flag set stay excluded.
  bool allow_test_devices;
  bool candidate;
  std::string reason;
  std::optional<std::string> info;
};

// Named flags, so each row reads as allow or deny going in and as candidate or excluded coming
// out.
constexpr bool kAllow = true;
constexpr bool kDeny = false;
constexpr bool kCandidate = true;
constexpr bool kExcluded = false;

// clang-format off
const FilterCase kCases[] = {
    // name, class, service, enumerator, hardware id, friendly name, allow -> candidate, reason, info
    {"nothing known", "", "", "", "", "", kDeny, kCandidate, "", {}},
    {"plain USB adapter", "Ports", "usbser", "USB", "USB\\VID_9999&PID_0001", "Scale", kDeny, kCandidate, "", {}},

    // Class.
    {"modem class", "Modem", "", "", "", "", kDeny, kExcluded, "Modem device class", {}},
    {"modem class lower case", "modem", "", "", "", "", kAllow, kExcluded, "Modem device class", {}},
    {"class only contains modem", "Modems", "", "", "", "", kDeny, kCandidate, "", {}},
    {"class before service", "MODEM", "BTHSPP", "BTHENUM", "", "", kDeny, kExcluded, "Modem device class", {}},

    // Service, equality only.
    {"BTHMODEM", "Ports", "BTHMODEM", "", "", "", kDeny, kExcluded, "Bluetooth modem", {}},
    {"BTHSPP", "Ports", "BthSpp", "", "", "", kDeny, kExcluded, "Bluetooth serial", {}},
    {"RFCOMM", "Ports", "RFCOMM", "", "", "", kDeny, kExcluded, "Bluetooth RFCOMM", {}},
    {"MOUCLASS", "", "mouclass", "", "", "", kDeny, kExcluded, "Mouse driver", {}},
    {"MOUHID", "", "MOUHID", "", "", "", kDeny, kExcluded, "HID mouse", {}},
    {"SERMOUSE", "", "sermouse", "", "", "", kDeny, kExcluded, "Serial mouse", {}},
    {"KBDCLASS", "", "KBDCLASS", "", "", "", kDeny, kExcluded, "Keyboard driver", {}},
    {"KBDHID", "", "kbdhid", "", "", "", kAllow, kExcluded, "HID keyboard", {}},
    {"IRENUM", "", "IRENUM", "", "", "", kDeny, kExcluded, "Infrared enumerator", {}},
    {"service only contains a name", "", "BTHSPP2", "", "", "", kDeny, kCandidate, "", {}},
    {"service beats a bridge vendor", "Ports", "BTHSPP", "", "USB\\VID_1A86&PID_7523", "", kDeny, kExcluded,
     "Bluetooth serial", {}},
    {"service before enumerator", "", "RFCOMM", "BTHENUM", "", "", kDeny, kExcluded, "Bluetooth RFCOMM", {}},

    // Enumerator.
    {"BTHENUM", "Ports", "", "BTHENUM", "", "", kDeny, kExcluded, "Bluetooth bus (BTHENUM)", {}},
    {"bthenum lower case", "Ports", "", "bthenum", "USB\\VID_0403", "", kDeny, kExcluded, "Bluetooth bus (BTHENUM)",
     {}},
    {"enumerator only contains BTHENUM", "", "", "BTHENUM2", "", "", kDeny, kCandidate, "", {}},

    // Serial bridge makers win over the maker and name lists.
    {"CH340", "", "", "", "USB\\VID_1A86&PID_7523", "", kDeny, kCandidate, "", {}},
    {"FTDI", "", "", "", "USB\\VID_0403&PID_6001", "", kDeny, kCandidate, "", {}},
    {"Prolific", "", "", "", "USB\\VID_067B&PID_2303", "", kDeny, kCandidate, "", {}},
    {"Silicon Labs", "", "", "", "USB\\VID_10C4&PID_EA60", "", kDeny, kCandidate, "", {}},
    {"VID_1A40", "", "", "", "USB\\VID_1A40&PID_0101", "", kDeny, kCandidate, "", {}},
    {"FTDI and Microsoft", "", "", "", "USB\\VID_0403&PID_6001&VID_045E", "", kDeny, kCandidate, "", {}},
    {"bridge before name", "", "", "", "usb\\vid_10c4&pid_ea60", "Arduino J-Link", kDeny, kCandidate, "", {}},

    // Makers, each row.
    {"Microsoft", "", "", "", "USB\\VID_045E&PID_0001", "", kDeny, kExcluded, "Microsoft device", {}},
    {"Logitech", "", "", "", "USB\\VID_046D&PID_0001", "", kDeny, kExcluded, "Logitech device", {}},
    {"Lite-On", "", "", "", "USB\\VID_04CA&PID_0001", "", kDeny, kExcluded, "Lite-On device", {}},
    {"Realtek", "", "", "", "USB\\VID_0BDA&PID_0001", "", kDeny, kExcluded, "Realtek device", {}},
    {"Qualcomm", "", "", "", "USB\\VID_0CF3&PID_0001", "", kAllow, kExcluded, "Qualcomm/Atheros WiFi", {}},
    {"Intel", "", "", "", "USB\\VID_8087&PID_0001", "", kDeny, kExcluded, "Intel Bluetooth", {}},
    {"Broadcom", "", "", "", "USB\\VID_0A5C&PID_0001", "", kDeny, kExcluded, "Broadcom Bluetooth", {}},
    {"Foxconn", "", "", "", "USB\\VID_0489&PID_0001", "", kDeny, kExcluded, "Foxconn Bluetooth", {}},
    {"IMC", "", "", "", "USB\\VID_13D3&PID_0001", "", kDeny, kExcluded, "IMC Networks BT/WiFi", {}},
    {"Arduino", "", "", "", "USB\\VID_2341&PID_0043", "", kDeny, kExcluded, "Arduino", {}},
    {"Arduino allowed", "", "", "", "USB\\VID_2341&PID_0043", "", kAllow, kCandidate, "",
     "Test device allowed: COM7 (Arduino)"},
    {"SparkFun", "", "", "", "USB\\VID_1B4F&PID_9206", "", kDeny, kExcluded, "SparkFun", {}},
    {"SparkFun allowed", "", "", "", "usb\\vid_1b4f&pid_9206", "", kAllow, kCandidate, "",
     "Test device allowed: COM7 (SparkFun)"},
    {"Pico", "", "", "", "USB\\VID_2E8A&PID_000A", "", kDeny, kExcluded, "Raspberry Pi Pico", {}},
    {"Pico allowed", "", "", "", "USB\\VID_2E8A&PID_000A", "", kAllow, kCandidate, "",
     "Test device allowed: COM7 (Raspberry Pi Pico)"},
    {"J-Link maker", "", "", "", "USB\\VID_1366&PID_0105", "", kDeny, kExcluded, "SEGGER J-Link", {}},
    {"J-Link maker allowed", "", "", "", "USB\\VID_1366&PID_0105", "", kAllow, kExcluded, "SEGGER J-Link", {}},
    {"ST", "", "", "", "USB\\VID_0483&PID_5740", "", kDeny, kExcluded, "STMicroelectronics", {}},
    {"ST allowed", "", "", "", "USB\\VID_0483&PID_5740", "", kAllow, kCandidate, "",
     "Test device allowed: COM7 (STMicroelectronics)"},
    {"makers in table order", "", "", "", "USB\\VID_2341&PID_0043&VID_045E", "", kAllow, kExcluded,
     "Microsoft device", {}},
    {"maker before name", "", "", "", "USB\\VID_046D&PID_C52B", "Arduino Uno", kAllow, kExcluded,
     "Logitech device", {}},
    {"allowed maker ends the tests", "", "", "", "USB\\VID_2341&PID_0043", "J-Link", kAllow, kCandidate, "",
     "Test device allowed: COM7 (Arduino)"},

    // Friendly names, each row.
    {"Arduino name", "", "", "", "", "Arduino Uno (COM7)", kDeny, kExcluded, "Arduino board", {}},
    {"Arduino name allowed", "", "", "", "", "arduino uno", kAllow, kCandidate, "",
     "Test device allowed: COM7 (Arduino board, matched by name)"},
    {"Teensy name", "", "", "", "", "Teensy USB Serial", kDeny, kExcluded, "Teensy board", {}},
    {"Teensy name allowed", "", "", "", "", "Teensy USB Serial", kAllow, kCandidate, "",
     "Test device allowed: COM7 (Teensy board, matched by name)"},
    {"STM32 name", "", "", "", "", "STM32 Virtual ComPort", kDeny, kExcluded, "STM32 debug probe", {}},
    {"STM32 name allowed", "", "", "", "", "stm32 virtual comport", kAllow, kCandidate, "",
     "Test device allowed: COM7 (STM32 debug probe, matched by name)"},
    {"ST-Link name", "", "", "", "", "STMicroelectronics ST-Link", kAllow, kExcluded, "ST-Link debug probe", {}},
    {"SEGGER name", "", "", "", "", "Segger CDC", kAllow, kExcluded, "J-Link debug probe", {}},
    {"J-Link name", "", "", "", "", "JLink J-Link CDC", kDeny, kExcluded, "J-Link debug probe", {}},
    {"J-Link name mixed case allowed", "", "", "", "", "j-LiNk CDC UART Port", kAllow, kExcluded,
     "J-Link debug probe", {}},
    {"IrDA name", "", "", "", "", "Standard IrDA port", kDeny, kExcluded, "Infrared port", {}},
    {"names in table order, not text order", "", "", "", "", "ST-LINK with STM32", kAllow, kCandidate, "",
     "Test device allowed: COM7 (STM32 debug probe, matched by name)"},
    {"JLink without the hyphen", "", "", "", "", "JLINK", kDeny, kCandidate, "", {}},

    // Names compared in full Unicode upper case.
    {"dotless i", "", "", "", "", "Ardu\u0131no", kDeny, kExcluded, "Arduino board", {}},
    {"st ligature", "", "", "", "", "\uFB06-Link/V2", kDeny, kExcluded, "ST-Link debug probe", {}},
    {"long s t ligature", "", "", "", "", "\uFB05m32", kDeny, kExcluded, "STM32 debug probe", {}},
    {"long s in a service", "", "bth\u017Fpp", "", "", "", kDeny, kExcluded, "Bluetooth serial", {}},
    {"sharp s before a name", "", "", "", "", "Wa\u00DFer IrDA", kDeny, kExcluded, "Infrared port", {}},
    {"dotless i in a hardware id", "", "", "", "usb\\v\u0131d_2341", "", kDeny, kExcluded, "Arduino", {}},
    {"dotted capital I is not I", "", "", "", "", "ARDU\u0130NO", kDeny, kCandidate, "", {}},
    {"fullwidth letters are not ASCII", "", "", "", "", "\uFF21\uFF32\uFF24\uFF35\uFF29\uFF2E\uFF2F", kDeny,
     kCandidate, "", {}},
    {"replacement character breaks a name", "", "", "", "", "Ardu\xFFino", kDeny, kCandidate, "", {}},
};
// clang-format on

TEST(DeviceFilter, DecidesByTheFirstTestThatApplies) {
  // Each row goes through both entry points: apply_device_filter for the bare decision, and
  // filter_port for its effect on a port.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh port for each row, so no detail carries over from one row into the next.
    PortInfo port;
    // The port name appears in every expected info line, as in "Test device allowed: COM7
    // (Arduino)".
    port.port_name = "COM7";
    port.class_name = c.class_name;
    port.service = c.service;
    port.enumerator = c.enumerator;
    port.hardware_id = c.hardware_id;
    port.friendly_name = c.friendly_name;
    // The rows fix the order of the tests: class, then service, then enumerator, then
    // serial-bridge vendor ids, then the maker table, then friendly names, and the first test that
    // applies decides. Class, service and enumerator must equal a listed value, ignoring case, so
    // Modems or BTHSPP2 pass. Vendor ids and names are found anywhere inside the text. Makers and
    // names are tried in table order, not by their position in the text. An allowed test device
    // ends the tests, so a J-Link name after an Arduino id is ignored.
    const auto decision = serial_core::apply_device_filter(port, c.allow_test_devices);
    EXPECT_EQ(decision.is_candidate, c.candidate);
    EXPECT_EQ(decision.reason, c.reason);
    EXPECT_EQ(decision.info_line, c.info);

    // filter_port marks the port the same way and keeps its details.
    PortInfo marked = port;
    // Seeding the opposite verdict and a stale reason shows that filter_port overwrites both,
    // clearing the reason for a candidate, instead of keeping earlier values.
    marked.is_candidate = !c.candidate;
    marked.exclusion_reason = "stale";
    serial_core::filter_port(marked, c.allow_test_devices);
    EXPECT_EQ(marked.is_candidate, c.candidate);
    EXPECT_EQ(marked.exclusion_reason, c.reason);
    // Only the verdict fields may change; the details that decided the verdict stay as they were.
    EXPECT_EQ(marked.hardware_id, port.hardware_id);
  }
}

// One row: the port details it sets and whether is_ch34x should answer true.
struct Ch34xCase {
  std::string name;
  std::string hardware_id;
  std::string service;
  std::string friendly_name;
  bool expected;
};

// Any one sign is enough: vendor id 1A86 or 4348 in the hardware id, ignoring case; a CH341
// service; or ch340 or QinHeng in the friendly name. A vendor id that appears only in the name
// does not count, and neither does a CH343 service or name.
TEST(IsCh34x, LooksAtHardwareIdServiceAndName) {
  const Ch34xCase cases[] = {
      {"nothing", "", "", "", false},
      {"QinHeng vendor", "USB\\VID_1A86&PID_7523", "", "", true},
      {"lower-case vendor", "usb\\vid_1a86&pid_5523", "", "", true},
      {"older vendor id", "USB\\VID_4348&PID_5523", "", "", true},
      {"CH341 service", "", "CH341SER_A64", "", true},
      {"ch340 name", "", "", "USB-SERIAL ch340 (COM4)", true},
      {"QinHeng name", "", "", "QinHeng Electronics", true},
      {"FTDI", "USB\\VID_0403&PID_6001", "FTDIBUS", "USB Serial Port", false},
      {"CH343 is not CH34x", "USB\\VID_9999&PID_55D3", "CH343SER", "USB-Enhanced-SERIAL CH343", false},
      {"vendor only in the name", "", "", "VID_1A86", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortInfo port;
    port.port_name = "COM4";
    port.hardware_id = c.hardware_id;
    port.service = c.service;
    port.friendly_name = c.friendly_name;
    EXPECT_EQ(serial_core::is_ch34x(port), c.expected);
    port.is_candidate = false;  // the test ignores the filter's verdict
    port.exclusion_reason = "Bluetooth serial";
    EXPECT_EQ(serial_core::is_ch34x(port), c.expected);
  }
}

}  // namespace
