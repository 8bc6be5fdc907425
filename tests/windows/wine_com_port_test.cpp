// A real COM port under wine: SerialPort and SerialTransport reading a simulated scale whose
// PTY is mapped as a COM port. Run by tests/e2e/win_serial_pty.sh, which starts the simulator.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "platform/environment.hpp"
#include "serial_core/serial/serial_port.hpp"
#include "serial_core/serial/serial_transport.hpp"

namespace {

using serial_core::SerialConfig;
using serial_core::SerialPort;
using namespace std::chrono_literals;

struct Target {
  std::string port;
  std::string line;
};

Target target() {
  return {platform::get_env("ZELTO_TEST_COM_PORT").value_or(""),
          platform::get_env("ZELTO_TEST_COM_LINE").value_or("")};
}

// The scale streams; some line within a generous number of tries must be the one expected.
bool sees_line(SerialPort& port, const std::string& expected) {
  for (int i = 0; i < 40; ++i) {
    if (port.read_line(3000ms) == expected) return true;
  }
  return false;
}

TEST(WineComPort, ReadsTheScaleThroughSerialPort) {
  const Target t = target();
  if (t.port.empty()) GTEST_SKIP() << "needs a simulated scale (tests/e2e/win_serial_pty.sh)";
  SerialPort port;
  ASSERT_TRUE(port.open(t.port, SerialConfig{}));
  EXPECT_TRUE(sees_line(port, t.line));

  // A raw read returns what is there; the transport's line reader agrees.
  std::array<std::uint8_t, 64> buffer{};
  const auto got = port.read_bytes(buffer, 3000ms);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_GT(got.value(), 0u);
  EXPECT_EQ(port.consecutive_hard_errors(), 0u);

  // Reconfigure and reopen keep the port usable.
  ASSERT_TRUE(port.reconfigure(SerialConfig{}, true));
  EXPECT_TRUE(sees_line(port, t.line));
  port.close();
  ASSERT_TRUE(port.open(t.port, SerialConfig{}));
  EXPECT_TRUE(sees_line(port, t.line));
}

TEST(WineComPort, TransportWritesAndGetsTheAnswer) {
  const Target t = target();
  if (t.port.empty()) GTEST_SKIP() << "needs a simulated scale (tests/e2e/win_serial_pty.sh)";
  SerialPort port;
  ASSERT_TRUE(port.open(t.port, SerialConfig{}));
  serial_core::SerialTransport transport(std::move(port), t.port);
  const std::string command = "P\r\n";
  auto written = transport.write_bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(command.data()), command.size()));
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(written.value(), command.size());
  // The answer is interleaved with the stream, so collect raw bytes (a line
  // read would hand back only the newest line of each call).
  std::string seen;
  std::array<std::uint8_t, 256> buffer{};
  for (int i = 0; i < 200 && seen.find("PONG\r\n") == std::string::npos; ++i) {
    auto got = transport.read_bytes(buffer, 3s);
    ASSERT_TRUE(got.ok()) << got.error().message;
    seen.append(reinterpret_cast<const char*>(buffer.data()), got.value());
  }
  EXPECT_NE(seen.find("PONG\r\n"), std::string::npos);
  transport.close();
  EXPECT_EQ(transport.port_name(), t.port);
}

TEST(WineComPort, AMissingPortFailsToOpen) {
  SerialPort port;
  EXPECT_FALSE(port.open("COM250", SerialConfig{}));
  EXPECT_FALSE(port.is_open());
}

}  // namespace
