// SerialTransport, line settings and the simulator's UART model on real pseudo-terminals.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/log_capture.hpp"
#include "pty/scale_simulator.hpp"
#include "serial_core/serial/serial_port.hpp"
#include "serial_core/serial/serial_transport.hpp"

namespace {

using serial_core::SerialConfig;
using serial_core::SerialPort;
using serial_core::SerialTransport;
using test_support::ScaleSimulator;
using namespace std::chrono_literals;

// Write calls take a byte span, so the string's characters are viewed as unsigned bytes without a
// copy; the string must outlive the call that uses the span.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Opens the named port with the default SerialConfig and moves it into a SerialTransport that
// keeps the same name; a failed open gives null, which each test checks before use.
std::unique_ptr<serial_core::Transport> open_transport(const std::string& name) {
  SerialPort port;
  if (!port.open(name, SerialConfig{})) return nullptr;
  return std::make_unique<SerialTransport>(std::move(port), name);
}

class SerialTransportPty : public ::testing::Test {
 protected:
  // With rate_hz 0 the simulator sends nothing on its own, only bytes the test writes or the
  // answers it was told to give. Since check_line_settings is off, the port's default settings do
  // not turn those bytes into noise. export_com_dir puts the pseudo-terminal into the COM folder
  // so that the tests can open it as COM3.
  void SetUp() override {
    ScaleSimulator::Options o;
    o.rate_hz = 0;
    o.check_line_settings = false;
    sim_ = std::make_unique<ScaleSimulator>(o);
    sim_->export_com_dir();
  }
  std::unique_ptr<ScaleSimulator> sim_;
};

TEST_F(SerialTransportPty, ReadsWritesAndReportsTheFixedErrorsAfterClose) {
  auto transport = open_transport("COM3");
  ASSERT_NE(transport, nullptr);
  std::array<std::uint8_t, 32> buffer{};

  // Nothing was written, so the read waits out its 200 ms and succeeds with a count of 0.
  auto nothing = transport->read_bytes(buffer, 200ms);
  ASSERT_TRUE(nothing.ok());  // a time-out is 0 bytes, not an error
  EXPECT_EQ(nothing.value(), 0u);

  // The answer is sent only once the three request bytes arrive, and read_line hands it back
  // without its CR LF.
  sim_->respond("W\r\n", "ST,GS,+   1.25kg\r\n");
  auto written = transport->write_bytes(as_bytes("W\r\n"));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), 3u);
  EXPECT_EQ(transport->read_line(5s), "ST,GS,+   1.25kg");

  sim_->write_raw("raw");
  // Waiting until all three bytes are queued lets a single read_bytes take the whole of "raw".
  ASSERT_TRUE(sim_->wait_until_queued(3, 10s));
  auto got = transport->read_bytes(buffer, 5s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), got.value()), "raw");

  // After close, reads and writes fail with the transport's fixed texts rather than a system
  // message. timed_out stays false, so a caller can tell this apart from a quiet line. read_line
  // reports failure only as an empty string.
  transport->close();
  EXPECT_FALSE(transport->is_open());
  EXPECT_EQ(transport->port_name(), "COM3");
  auto read = transport->read_bytes(buffer, 100ms);
  ASSERT_FALSE(read.ok());
  EXPECT_FALSE(read.error().timed_out);
  EXPECT_EQ(read.error().message, "SerialPort::read_bytes returned <0");
  auto write = transport->write_bytes(as_bytes("x"));
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().message, "SerialPort::write_bytes returned <0");
  EXPECT_EQ(transport->read_line(100ms), "");
}

// COM4 is a second simulator in the same COM folder, so both ports receive identical bytes. Each
// port keeps its buffer between rounds: the tail "3" from the first input joins "4\r\n" in the
// next. The two calls must therefore also agree on carried-over tails, a bare CR LF, bytes that
// are not UTF-8, and lines ended by CR alone.
TEST_F(SerialTransportPty, ReadLineAndReadWithDeadlineAgree) {
  ScaleSimulator::Options o;
  o.port_name = "COM4";
  o.com_dir = sim_->com_dir();
  o.rate_hz = 0;
  o.check_line_settings = false;
  ScaleSimulator twin(o);
  auto a = open_transport("COM3");
  auto b = open_transport("COM4");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::vector<std::string> inputs = {"1\r\n2\r\n3", "4\r\n", "\r\n", std::string("\xB0\xFF\n", 3),
                                           "x\ry\r"};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    sim_->write_raw(input);
    twin.write_raw(input);
    ASSERT_TRUE(sim_->wait_until_queued(input.size(), 10s));
    ASSERT_TRUE(twin.wait_until_queued(input.size(), 10s));
    EXPECT_EQ(a->read_line(3s), b->read_with_deadline(3s));
  }
}

// A regular file named like a port fails with ENODEV, a missing name with ENOENT, and a port the
// holder has open with EBUSY. Only EBUSY counts as in use, and only EBUSY is logged at Info
// instead of Error.
TEST_F(SerialTransportPty, OpeningFailsForMissingBusyAndNonDeviceEntries) {
  test_support::write_file(sim_->com_dir() / "COM8", "not a device");
  SerialPort holder;
  ASSERT_TRUE(holder.open("COM3", SerialConfig{}));
  struct Case {
    std::string name;
    int code;
    std::string text;  // the system's own
    bool in_use;
  };
  const Case cases[] = {
      {"COM99", ENOENT, "No such file or directory", false},
      {"COM8", ENODEV, "No such device", false},
      {"COM3", EBUSY, "Device or resource busy", true},  // a COM port is exclusive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture capture;
    SerialPort port;
    const support::Status opened = port.open(c.name, SerialConfig{});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code, std::error_code(c.code, std::generic_category()));
    EXPECT_EQ(opened.error().message, c.text);
    EXPECT_EQ(platform::is_port_in_use(opened.error()), c.in_use);
    // A port another program holds is an Info: it is no fault of this service's.
    EXPECT_EQ(capture.messages(c.in_use ? "INFO" : "ERROR"),
              std::vector<std::string>{"Failed to open " + c.name + ": " + c.text});
  }
}

TEST_F(SerialTransportPty, AHungUpDeviceIsLoggedWithTheSystemsText) {
  test_support::LogCapture capture;
  auto transport = open_transport("COM3");
  ASSERT_NE(transport, nullptr);
  // The link stays in place, so the port's file descriptor now reads from a hung-up terminal and
  // gets EIO.
  sim_->unplug(/*remove_link=*/false);

  // The caller sees the transport's own text with the device's code; the port's
  // log line carries what the system said.
  std::array<std::uint8_t, 16> buffer{};
  auto read = transport->read_bytes(buffer, 5s);
  ASSERT_FALSE(read.ok());
  EXPECT_FALSE(read.error().timed_out);
  EXPECT_EQ(read.error().message, "SerialPort::read_bytes returned <0");
  EXPECT_EQ(read.error().code, std::error_code(EIO, std::generic_category()));
  EXPECT_EQ(capture.messages("ERROR"),
            std::vector<std::string>{"ReadFile failed on COM3: Input/output error"});
}

// Pairs the settings a port is opened with and what the simulator senses on its side of the line:
// the speed, two stop bits, and odd parity.
struct SettingsCase {
  SerialConfig config;
  test_support::SensedLineSettings sensed;
};

// This simulator keeps checking line settings. After each open, reconfiguring to the defaults must
// bring the sensed values back to 9600 with one stop bit and no odd parity, whatever the case set
// before.
TEST(SerialPortSettings, OpenAndReconfigureApplyTheLineSettings) {
  ScaleSimulator::Options o;
  o.rate_hz = 0;
  ScaleSimulator sim(o);
  sim.export_com_dir();
  const SettingsCase cases[] = {
      {{9600, 8, serial_core::Parity::None, serial_core::StopBits::One}, {9600, false, false}},
      {{19200, 7, serial_core::Parity::Odd, serial_core::StopBits::Two}, {19200, true, true}},
      {{4800, 8, serial_core::ParitySetting::from_text("odd"), serial_core::StopBits::One},
       {4800, false, false}},  // lower case: no parity
      {{115200, 9, serial_core::Parity::Even, serial_core::StopBits::Two}, {115200, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.config.baud_rate) + std::string(c.config.parity.text()) +
                 std::string(c.config.stop_bits.text()));
    SerialPort port;
    ASSERT_TRUE(port.open("COM3", c.config));
    auto sensed = sim.sensed_settings();
    ASSERT_TRUE(sensed.has_value());
    EXPECT_EQ(sensed->baud_rate, c.sensed.baud_rate);
    EXPECT_EQ(sensed->two_stop_bits, c.sensed.two_stop_bits);
    EXPECT_EQ(sensed->odd_parity, c.sensed.odd_parity);

    ASSERT_TRUE(port.reconfigure(SerialConfig{}, true));
    EXPECT_EQ(port.config(), SerialConfig{});
    sensed = sim.sensed_settings();
    ASSERT_TRUE(sensed.has_value());
    EXPECT_EQ(sensed->baud_rate, 9600u);
    EXPECT_FALSE(sensed->two_stop_bits);
    EXPECT_FALSE(sensed->odd_parity);
  }
}

// The simulator streams 20 frames a second at 19200 baud. Read at 9600, they arrive only as noise:
// no byte is below 0x80 and the weight never shows. Once the port switches to 19200 the settings
// match, and a clean frame must follow within 50 reads.
TEST(ScaleSimulator, SendsCleanFramesOnlyAtItsOwnSettings) {
  ScaleSimulator::Options o;
  o.baud_rate = 19200;
  o.weight = 12.34;
  o.rate_hz = 20;
  ScaleSimulator sim(o);
  sim.export_com_dir();
  SerialPort port;
  ASSERT_TRUE(port.open("COM3", SerialConfig{}));  // 9600: wrong speed
  EXPECT_FALSE(sim.settings_match());
  // Lines arrive, but as noise.
  serial_core::Bytes line;
  for (int i = 0; i < 50 && line.empty(); ++i) line = port.read_line(2000ms);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.find("12.34"), std::string::npos);
  for (unsigned char ch : line) EXPECT_GE(ch, 0x80u);

  ASSERT_TRUE(port.reconfigure({19200, 8, serial_core::Parity::None, serial_core::StopBits::One}, false));
  EXPECT_TRUE(sim.settings_match());
  // Frames already under way may still be noise; a clean one follows.
  bool clean = false;
  for (int i = 0; i < 50 && !clean; ++i) clean = port.read_line(2000ms) == "ST,GS,+  12.34kg";
  EXPECT_TRUE(clean);
}

// Cas frames start with ST when stable and US when not. Rice Lake frames start with STX and add M
// after the unit when not stable. Keli frames start with '=' and have no CR LF, matching the '='
// delimiter the port tests use.
TEST(ScaleSimulator, FramesOfEachFormat) {
  struct Case {
    test_support::FrameFormat format;
    double weight;
    bool stable;
    std::string frame;
  };
  const Case cases[] = {
      {test_support::FrameFormat::Cas, 12.34, true, "ST,GS,+  12.34kg\r\n"},
      {test_support::FrameFormat::Cas, -1.5, false, "US,GS,-   1.50kg\r\n"},
      {test_support::FrameFormat::RiceLake, -12.5, true, "\x02-  12.50KG \r\n"},
      {test_support::FrameFormat::RiceLake, 0, false, "\x02    0.00KGM\r\n"},
      {test_support::FrameFormat::Keli, -12.5, true, "=05.210-"},
      {test_support::FrameFormat::Keli, 12.34, true, "=43.2100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(test_support::make_frame(c.format, c.weight, c.stable, "kg"), c.frame);
  }
}

}  // namespace
