// Mapping of serial settings to line settings, port-name checks and time-out conversions.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "platform/serial_device.hpp"
#include "serial_core/serial/serial_port.hpp"
#include "serial_core/serial/serial_transport.hpp"

namespace {

using namespace std::chrono_literals;

using platform::SerialParity;
using platform::SerialStopBits;
using serial_core::SerialConfig;

// A row pairs the data bits, parity and stop bits as a file gives them with the data bits, parity
// and stop bits the line is expected to use.
struct SettingsCase {
  std::uint8_t data_bits_given;
  const char* parity_text;
  const char* stop_bits_text;
  std::uint8_t data_bits;
  SerialParity parity;
  SerialStopBits stop_bits;
};

// Settings as a file gives them, through the same reading as the config and cache readers.
TEST(SerialSettings, EveryValueMapsToALineSetting) {
  // The rows given 9, 0 and 4 data bits expect 8. Every parity other than the exact words maps to
  // None, and every stop-bit text other than "1" or "2" maps to One.
  const SettingsCase cases[] = {
      {8, "None", "1", 8, SerialParity::None, SerialStopBits::One},
      {7, "Even", "1", 7, SerialParity::Even, SerialStopBits::One},
      {5, "Odd", "2", 5, SerialParity::Odd, SerialStopBits::Two},
      {6, "even", "1", 6, SerialParity::None, SerialStopBits::One},  // case matters
      {9, "ODD", "2.0", 8, SerialParity::None, SerialStopBits::One},
      {0, "", "", 8, SerialParity::None, SerialStopBits::One},
      {4, "Mark", "1.5", 8, SerialParity::None, SerialStopBits::One},
  };
  for (const auto& c : cases) {
    // The brace order is baud rate, data bits, parity, stop bits. The texts pass through
    // from_text, as the config and cache readers do.
    const SerialConfig config{9600, c.data_bits_given, serial_core::ParitySetting::from_text(c.parity_text),
                              serial_core::StopBitsSetting::from_text(c.stop_bits_text)};
    SCOPED_TRACE(std::string(c.parity_text) + "/" + c.stop_bits_text + "/" +
                 std::to_string(c.data_bits_given));
    // to_line_settings turns the core config into the device-level values. Baud rate passes
    // through unchanged.
    const auto s = serial_core::to_line_settings(config);
    EXPECT_EQ(s.baud_rate, config.baud_rate);
    EXPECT_EQ(s.data_bits, c.data_bits);
    EXPECT_EQ(s.parity, c.parity);
    EXPECT_EQ(s.stop_bits, c.stop_bits);
  }
}

TEST(SerialSettings, OnlyPlainDeviceNamesReachTheDevice) {
  // Accepted names here use only letters, digits, underscores and hyphens. The refused ones
  // include an empty name, dots, path separators, a drive prefix, a trailing dot, a space, a
  // newline and a wildcard.
  const std::pair<std::string, bool> cases[] = {
      {"COM3", true},  {"COM10", true},    {"ttyUSB0", true}, {"my_port-2", true}, {"", false},
      {"..", false},   {"../COM3", false}, {"COM3/x", false}, {"C:COM3", false},   {"COM3.", false},
      {"a\\b", false}, {"COM 3", false},   {"COM3\n", false}, {"\xC3\xA9", false}, {"CON?", false},
  };
  for (const auto& [name, plain] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(platform::is_plain_device_name(name), plain);
  }
}

TEST(SerialSettings, RefusedNamesFailTheOpenWithTheUsualLine) {
  // Each name is refused by the plain-name check before any device is touched, yet the open still
  // fails like any other failed open.
  for (const std::string name : {"../COM3", "\\\\.\\COM3", "C:\\Windows\\win.ini", "COM3:"}) {
    SCOPED_TRACE(name);
    test_support::LogCapture capture;
    serial_core::SerialPort port;
    const support::Status opened = port.open(name, SerialConfig{});
    ASSERT_FALSE(opened.ok());
    EXPECT_FALSE(port.is_open());
    // The port keeps the requested name even after a failed open, so callers can report it.
    EXPECT_EQ(port.port_name(), name);
    // The caller gets the system's error and the log line shows its text.
    EXPECT_NE(opened.error().code.value(), 0);
    EXPECT_FALSE(opened.error().message.empty());
    // Exactly one ERROR line is logged, of the form "Failed to open <name>: <message>", using the
    // same message the caller receives.
    EXPECT_EQ(capture.messages("ERROR"),
              std::vector<std::string>{"Failed to open " + name + ": " + opened.error().message});
  }
}

// Time-outs travel as durations; the one conversion to a count of milliseconds is the
// device's, clamped to what the OS call takes (poll's int on Linux, a DWORD below
// INFINITE on Windows).
TEST(SerialSettings, DurationsBecomeSaturatedMilliseconds) {
  using std::chrono::milliseconds;
  // Negative durations clamp to 0. Anything above the limit, including 4294967296 ms and
  // milliseconds::max(), saturates to the limit.
  const std::pair<milliseconds, std::uint32_t> cases[] = {
      {milliseconds(0), 0},
      {milliseconds(-5), 0},
      {milliseconds(1500), 1500},
      {milliseconds(4294967295LL), 4294967295u},
      {milliseconds(4294967296LL), 4294967295u},
      {milliseconds::max(), 4294967295u},
  };
  for (const auto& [duration, expected] : cases) {
    SCOPED_TRACE(duration.count());
    EXPECT_EQ(platform::detail::saturating_ms(duration, 4294967295u), expected);
    // With a lower limit every expected value is capped again. For example, 4294967295 becomes
    // 4294967294, while 0 and 1500 are unchanged.
    EXPECT_EQ(platform::detail::saturating_ms(duration, 4294967294u),
              std::min<std::uint64_t>(expected, 4294967294u));
  }
}

// Reduces a Result to a Status by dropping any value, so reads and writes can share one table with
// reconfigure.
template <class T>
support::Status status_of(const support::Result<T>& result) {
  if (result) return support::Ok{};
  return result.error();
}

TEST(SerialSettings, AClosedPortAndTransportReportFailure) {
  test_support::LogCapture capture;
  serial_core::SerialPort port;
  std::array<std::uint8_t, 8> buffer{};
  // This is the error every closed-port operation below must match in both code and message.
  const support::Error not_open = platform::device_not_open_error();
  ASSERT_NE(not_open.code.value(), 0);
  ASSERT_FALSE(not_open.message.empty());
  EXPECT_FALSE(port.is_open());
  // read_line and nudge report a closed port only through an empty string and false, with no error
  // object.
  EXPECT_EQ(port.read_line(1000ms), "");
  EXPECT_FALSE(port.nudge());

  // A closed port answers every operation with the system's own "bad handle" error.
  const struct {
    const char* name;
    support::Status status;
  } closed_port[] = {
      {"read", status_of(port.read_bytes(buffer, 1000ms))},
      {"write", status_of(port.write_bytes(buffer))},
      {"reconfigure", port.reconfigure(SerialConfig{}, true)},
  };
  for (const auto& c : closed_port) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.error().code, not_open.code);
    EXPECT_EQ(c.status.error().message, not_open.message);
    EXPECT_FALSE(c.status.error().timed_out);
  }
  port.close();  // nothing: no log line
  // No record at all means that neither the failed operations nor close on a closed port wrote any
  // log line.
  EXPECT_TRUE(capture.records().empty());

  // The transport's texts are its own; the port's error code stays with them.
  serial_core::SerialTransport transport(std::move(port), "COM3");
  // The transport wraps the moved port. Its failures carry the transport's own message text but
  // keep the port's error code, and neither is marked as timed out.
  auto read = transport.read_bytes(buffer, std::chrono::milliseconds(10));
  ASSERT_FALSE(read.ok());
  EXPECT_FALSE(read.error().timed_out);
  EXPECT_EQ(read.error().message, "SerialPort::read_bytes returned <0");
  EXPECT_EQ(read.error().code, not_open.code);
  auto written = transport.write_bytes(buffer);
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().timed_out);
  EXPECT_EQ(written.error().message, "SerialPort::write_bytes returned <0");
  EXPECT_EQ(written.error().code, not_open.code);
  EXPECT_EQ(transport.port_name(), "COM3");
}

}  // namespace
