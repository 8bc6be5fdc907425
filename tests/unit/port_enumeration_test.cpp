// Port enumeration over injected registry names and device records: merge, order, labels.
#include "serial_core/serial/port_enumeration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using platform::ComDeviceRecord;
using serial_core::PortInfo;
using serial_core::PortSource;

// One row: a registry name and the number com_number must read from it, where 0 stands for a
// rejected name.
struct ComNumberCase {
  std::string name;
  std::uint32_t expected;
};

// The accepted form is exactly upper-case COM, at most one plus sign, then ASCII digits up to the
// end of the text. Leading zeros add nothing, so the long zero-padded name still reads 42, while
// any value above 4294967295, the largest 32-bit number, reads 0. COM0 also reads 0, the same
// answer as a rejected name.
TEST(ComNumber, ReadsOnlyAnUpperCaseComAndA32BitNumber) {
  const ComNumberCase cases[] = {
      {"COM3", 3},
      {"COM07", 7},
      {"COM+5", 5},
      {"COM10", 10},
      {"COM0", 0},
      {"COM", 0},
      {"COM+", 0},
      {"com3", 0},
      {"Com3", 0},
      {"COM3A", 0},
      {"COM 3", 0},
      {"COM3 ", 0},
      {"COM-1", 0},
      {"COM++1", 0},
      {"COM4294967295", 4294967295u},
      {"COM4294967296", 0},
      {"COM00000000000000000000042", 42},
      {"COM99999999999999999999999", 0},
      {"\\\\.\\COM3", 0},
      {"COM\xD9\xA3", 0},  // an Arabic-Indic digit is not an ASCII digit
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serial_core::com_number(c.name), c.expected);
  }
}

// describe gives the bare port name until a friendly name is set, and then the friendly name with
// the port name in parentheses.
TEST(Describe, NamesTheDeviceWhenKnown) {
  PortInfo port;
  port.port_name = "COM3";
  EXPECT_EQ(port.describe(), "COM3");
  port.friendly_name = "USB-SERIAL CH340";
  EXPECT_EQ(port.describe(), "USB-SERIAL CH340 (COM3)");
}

// Both callbacks capture copies of their lists, so the source outlives its arguments and returns
// the same lists on every call; one source can then serve several list_ports calls.
PortSource source_of(std::vector<std::string> names, std::vector<ComDeviceRecord> records) {
  PortSource source;
  source.names = [names] { return names; };
  source.records = [records] { return records; };
  return source;
}

std::vector<std::string> names_of(const std::vector<PortInfo>& ports) {
  std::vector<std::string> names;
  for (const auto& p : ports) names.push_back(p.port_name);
  return names;
}

// Names without a COM number read as 0 and so come first. The sort is stable, so COM2, COM02 and
// COM2, which all read 2, keep their registry order, and duplicates survive here.
TEST(RegistryComPorts, SortsByComNumberKeepingTheRegistryOrderOfEqualNumbers) {
  const auto source = source_of({"COM10", "COM2", "ttyX", "COM1", "COM02", "Modem", "COM2"}, {});
  EXPECT_EQ(serial_core::registry_com_ports(source),
            (std::vector<std::string>{"ttyX", "Modem", "COM1", "COM2", "COM02", "COM2", "COM10"}));
  EXPECT_TRUE(serial_core::registry_com_ports(source_of({}, {})).empty());
}

// Sorting is numeric, so COM10 follows COM2, and the repeated COM2 appears only once.
TEST(ListPorts, SortsAndListsEachNameOnce) {
  const auto ports = serial_core::list_ports(false, source_of({"COM10", "COM2", "COM1", "COM2"}, {}));
  EXPECT_EQ(names_of(ports), (std::vector<std::string>{"COM1", "COM2", "COM10"}));
  for (const auto& p : ports) {
    SCOPED_TRACE(p.port_name);
    // A port no device walk describes keeps empty details and is a candidate.
    EXPECT_EQ(p, (PortInfo{p.port_name, "", "", "", "", "", "", true}));
  }
}

// Records are matched to registry names: the COM9 record has no listed name and adds no port. COM4
// has two records, applied in the order they are given.
TEST(ListPorts, FillsDetailsFromRecordsOfListedPortsOnly) {
  ComDeviceRecord ftdi{"COM4",   "USB Serial Port (COM4)", "FTDIBUS\\VID_0403+PID_6001", "Ports", "FTDIBUS",
                       "FTDIBUS"};
  ComDeviceRecord ghost{"COM9", "Ghost", "USB\\VID_2341", "Ports", "usbser", "USB"};  // not in the registry
  ComDeviceRecord modem_walk{"COM4", "Modem on COM4", std::nullopt, "Modem", std::nullopt, std::nullopt};
  ComDeviceRecord bad_text{"COM5",
                           "Waage \xB0"
                           "C",
                           std::nullopt,
                           std::nullopt,
                           std::nullopt,
                           std::nullopt};

  const auto ports =
      serial_core::list_ports(false, source_of({"COM5", "COM4"}, {ftdi, ghost, modem_walk, bad_text}));
  ASSERT_EQ(names_of(ports), (std::vector<std::string>{"COM4", "COM5"}));

  // The Modem walk overrides the fields it read and keeps the others; its class excludes the port.
  EXPECT_EQ(ports[0], (PortInfo{"COM4", "Modem on COM4", "FTDIBUS\\VID_0403+PID_6001", "Modem", "FTDIBUS",
                                "FTDIBUS", "Modem device class", false}));
  EXPECT_EQ(ports[0].describe(), "Modem on COM4 (COM4)");
  // Invalid UTF-8 in a property becomes U+FFFD.
  EXPECT_EQ(ports[1].friendly_name,
            "Waage \xEF\xBF\xBD"
            "C");
  // The COM5 record carries no hardware id, class or service, so nothing excludes the port.
  EXPECT_TRUE(ports[1].is_candidate);
}

// A Bluetooth modem, a CH340 bridge and an Arduino board, listed out of order, show that excluded
// ports are kept with their reasons and that only the Arduino depends on the test-device flag.
TEST(ListPorts, KeepsExcludedPortsAndHonoursTestDevices) {
  const std::vector<ComDeviceRecord> records = {
      {"COM3", "Arduino Uno (COM3)", "USB\\VID_2341&PID_0043", "Ports", "usbser", "USB"},
      {"COM1", "Standard Serial over Bluetooth link (COM1)", "BTHENUM\\{00001101}", "Ports", "BTHMODEM",
       "BTHENUM"},
      {"COM2", "USB-SERIAL CH340 (COM2)", "USB\\VID_1A86&PID_7523", "Ports", "CH341SER_A64", "USB"},
  };
  const auto source = source_of({"COM3", "COM1", "COM2"}, records);

  struct Expect {
    bool allow;
    std::vector<bool> candidates;
    std::vector<std::string> reasons;
  };
  // Expected values follow the sorted order COM1, COM2, COM3. The Bluetooth modem service excludes
  // COM1 either way, the CH340 on COM2 stays a candidate, and the Arduino on COM3 is excluded only
  // when test devices are denied.
  const Expect cases[] = {
      {false, {false, true, false}, {"Bluetooth modem", "", "Arduino"}},
      {true, {false, true, true}, {"Bluetooth modem", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allow);
    const auto ports = serial_core::list_ports(c.allow, source);
    ASSERT_EQ(names_of(ports), (std::vector<std::string>{"COM1", "COM2", "COM3"}));
    for (std::size_t i = 0; i < ports.size(); ++i) {
      EXPECT_EQ(ports[i].is_candidate, c.candidates[i]) << ports[i].port_name;
      EXPECT_EQ(ports[i].exclusion_reason, c.reasons[i]) << ports[i].port_name;
    }
  }
  // The shorthand must give the same list as listing with test devices denied.
  EXPECT_EQ(serial_core::list_ports_no_test_devices(source), serial_core::list_ports(false, source));
}

}  // namespace
