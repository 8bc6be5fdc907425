// SerialPort and SerialTransport against a simulated scale on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/log_capture.hpp"
#include "platform/text.hpp"
#include "pty/scale_simulator.hpp"
#include "serial_core/serial/serial_port.hpp"
#include "serial_core/serial/serial_transport.hpp"

namespace {

using serial_core::SerialConfig;
using serial_core::SerialPort;
using test_support::ScaleSimulator;
using namespace std::chrono_literals;

// Long enough for any loaded machine to move a few bytes through a PTY; the
// calls return as soon as their line is there.
constexpr std::chrono::milliseconds kGenerous{5000};

ScaleSimulator::Options quiet_scale(std::string name = "COM3") {
  ScaleSimulator::Options o;
  o.port_name = std::move(name);
  o.rate_hz = 0;
  o.check_line_settings = false;
  return o;
}

// A clock the test moves by hand; every reading can also add a step.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  SerialPort::Clock fn() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::milliseconds d) const { *now += d; }
};

class SerialPortPty : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<ScaleSimulator>(quiet_scale());
    sim_->export_com_dir();
  }

  // Writes the bytes and waits until the port's input queue holds them all,
  // so the next read takes them in one go.
  void feed(const std::string& bytes) const {
    sim_->write_raw(bytes);
    ASSERT_TRUE(sim_->wait_until_queued(bytes.size(), 10s));
  }

  std::unique_ptr<ScaleSimulator> sim_;
};

struct Step {
  std::string written;  // fed before the read
  std::chrono::milliseconds timeout;
  std::string line;      // the read's result
  std::string buffered;  // what the port keeps afterwards
};

struct ReadLineCase {
  std::string name;
  std::optional<std::uint8_t> delimiter;
  std::vector<Step> steps;
};

TEST_F(SerialPortPty, ReadLineReturnsTheNewestCompleteLine) {
  const ReadLineCase cases[] = {
      {"newest of several", std::nullopt, {{"12.5kg\r\n13.0kg\r\n13.", kGenerous, "13.0kg", "13."}}},
      {"CR LF alone is an empty line", std::nullopt, {{"\r\n", kGenerous, "", ""}}},
      {"CR LF split across reads",
       std::nullopt,
       {{"12.5kg\r", kGenerous, "12.5kg", ""}, {"\n13.0kg\r\n", kGenerous, "13.0kg", ""}}},
      {"LF after a CR that ended the buffer",
       std::nullopt,
       {{"ab\r", kGenerous, "ab", ""}, {"\n", kGenerous, "", ""}}},
      {"'=' delimiter", std::uint8_t{'='}, {{"=1234567=7654321", kGenerous, "1234567", "7654321"}}},
      {"time-out 0 looks at nothing", std::nullopt, {{"abc\n", 0ms, "", ""}, {"", kGenerous, "abc", ""}}},
      {"tail completed later",
       std::nullopt,
       {{"12.3", 300ms, "", "12.3"}, {"4kg\r\n", kGenerous, "12.34kg", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialPort port;
    ASSERT_TRUE(port.open("COM3", SerialConfig{}));
    port.set_delimiter(c.delimiter);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.written);
      if (!step.written.empty()) feed(step.written);
      EXPECT_EQ(port.read_line(step.timeout), step.line);
      EXPECT_EQ(port.buffered(), step.buffered);
    }
  }
}

TEST_F(SerialPortPty, ReadLineHandsBackTheReceivedBytes) {
  SerialPort port;
  ASSERT_TRUE(port.open("COM3", SerialConfig{}));
  feed(
      "12\xB0"
      "C\r\n");
  const serial_core::Bytes line = port.read_line(kGenerous);
  EXPECT_EQ(line,
            "12\xB0"
            "C");
  // Decoding for display replaces the lone byte, two bytes longer.
  EXPECT_EQ(platform::utf8_lossy(line),
            "12\xEF\xBF\xBD"
            "C");
}

TEST_F(SerialPortPty, ALineCompletedByTheLastReadComesWithTheNextCall) {
  // The clock jumps past the time-out while the device read is under way:
  // the first two readings (start, first test) are the same instant.
  auto calls = std::make_shared<int>(0);
  auto base = std::chrono::steady_clock::time_point{};
  SerialPort port([calls, base] { return base + ((*calls)++ < 2 ? 0s : 10s); });
  ASSERT_TRUE(port.open("COM3", SerialConfig{}));
  feed("12.5kg\r\n");
  EXPECT_EQ(port.read_line(500ms), "");
  EXPECT_EQ(port.buffered(), "12.5kg\r\n");
  EXPECT_EQ(port.read_line(500ms), "12.5kg");
  EXPECT_EQ(port.buffered(), "");
}

TEST_F(SerialPortPty, AReadBacklogIsTakenInBeforeLinesAreCut) {
  // Far more than one 512-byte read: without taking in the backlog the
  // "newest" line would be one of the first.
  std::string backlog;
  for (int i = 1; i <= 400; ++i) backlog.append("L").append(std::to_string(1000 + i)).append("\r\n");
  SerialPort port;
  ASSERT_TRUE(port.open("COM3", SerialConfig{}));
  feed(backlog);
  EXPECT_EQ(port.read_line(kGenerous), "L1400");
  EXPECT_EQ(port.buffered(), "");
}

TEST_F(SerialPortPty, OverflowTrimsTheBufferWithOneWarning) {
  struct Case {
    std::string name;
    std::string first;   // read into the buffer first (no terminator)
    std::string second;  // brings the buffer past 8192 bytes
    std::string rest;
  };
  const Case cases[] = {
      {"no terminator at all", std::string(8190, 'x'), std::string(10, 'y'), ""},
      {"the overflowing read's lines are dropped", std::string(8190, 'x'), "1\r\n2\r\nzz", "zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture capture;
    SerialPort port;
    ASSERT_TRUE(port.open("COM3", SerialConfig{}));
    sim_->write_raw(c.first);
    // Nothing to return: each call reads until its time-out. More than the
    // PTY queues at once is written, so a loaded machine may need a few calls.
    for (int i = 0; i < 40 && port.buffered().size() < c.first.size(); ++i)
      EXPECT_EQ(port.read_line(500ms), "");
    ASSERT_EQ(port.buffered().size(), c.first.size());
    feed(c.second);
    EXPECT_EQ(port.read_line(1000ms), "");
    EXPECT_EQ(port.buffered(), c.rest);
    const auto warnings = capture.messages("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Serial recv buffer overflow on COM3 (" +
                               std::to_string(c.first.size() + c.second.size()) + "B), trimming");
  }
}

TEST_F(SerialPortPty, NineThousandBytesWithoutTerminatorAreDropped) {
  test_support::LogCapture capture;
  SerialPort port;
  ASSERT_TRUE(port.open("COM3", SerialConfig{}));
  sim_->write_raw(std::string(9000, 'x'));
  // However slowly the PTY passes the bytes on, a few calls take them all in.
  std::vector<std::string> warnings;
  std::size_t before = 0;
  for (int i = 0; i < 40 && (warnings.empty() || before + port.buffered().size() < 9000); ++i) {
    EXPECT_EQ(port.read_line(500ms), "");
    warnings = capture.messages("WARN");
    if (!warnings.empty()) before = std::stoul(warnings[0].substr(warnings[0].find('(') + 1));
  }
  ASSERT_EQ(warnings.size(), 1u);
  // However the PTY split the bytes, the trim emptied the buffer once and
  // only what came after stays.
  EXPECT_GT(before, 8192u);
  EXPECT_LE(before, 8192u + SerialPort::kReadChunk);
  EXPECT_EQ(port.buffered(), std::string(9000 - before, 'x'));
}

TEST_F(SerialPortPty, UnpluggedDeviceErrorsAreCountedAndRateLimited) {
  ManualClock clock;
  test_support::LogCapture capture;
  SerialPort port(clock.fn());
  ASSERT_TRUE(port.open("COM3", SerialConfig{}));
  sim_->unplug(/*remove_link=*/false);

  std::array<std::uint8_t, 64> buffer{};
  // Each failed raw read hands the caller the system's error that the log shows.
  const auto expect_eio = [&] {
    const auto got = port.read_bytes(buffer, 100ms);
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(got.error().timed_out);
    EXPECT_EQ(got.error().code, std::error_code(EIO, std::generic_category()));
    EXPECT_EQ(got.error().message, "Input/output error");
  };
  EXPECT_EQ(port.read_line(kGenerous), "");  // error 1, logged
  for (int i = 0; i < 39; ++i) {             // 250 ms apart for ~10 s
    clock.advance(250ms);
    expect_eio();
  }
  EXPECT_EQ(port.consecutive_hard_errors(), 40u);
  EXPECT_TRUE(port.is_open());  // the owner decides when to reopen

  const std::string eio = "ReadFile failed on COM3: Input/output error";
  // 39 x 250 ms = 9.75 s: fewer than 10 whole seconds since the first line.
  EXPECT_EQ(capture.messages("ERROR"), std::vector<std::string>{eio});
  clock.advance(250ms);
  expect_eio();
  EXPECT_EQ(capture.messages("ERROR"), (std::vector<std::string>{eio, eio + " (repeated 40x in last 10s)"}));
  EXPECT_EQ(port.consecutive_hard_errors(), 41u);

  // Reopening on a new device starts afresh and reads again.
  sim_->replug();
  ASSERT_TRUE(port.open("COM3", SerialConfig{}));
  EXPECT_EQ(port.consecutive_hard_errors(), 0u);
  feed("1.0kg\r\n");
  EXPECT_EQ(port.read_line(kGenerous), "1.0kg");
}

}  // namespace
