// Driver sessions reading a simulated scale through a real serial transport on
// a pseudo-terminal: good readings, rejected lines with their texts and
// counts, no data, Keli frames split across reads, and a closed port.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pty/scale_simulator.hpp"
#include "serial_core/drivers/driver_registry.hpp"
#include "serial_core/serial/serial_port.hpp"
#include "serial_core/serial/serial_transport.hpp"

namespace {

using serial_core::DriverError;
using serial_core::DriverSession;
using serial_core::SerialConfig;
using serial_core::SerialPort;
using serial_core::SerialTransport;
using test_support::ScaleSimulator;
using Kind = DriverError::Kind;
using namespace std::chrono_literals;

/// Generous: a loaded CI machine may be slow to deliver, and a line that has
/// arrived ends the wait at once.
constexpr std::chrono::milliseconds kWait{10'000};
/// For reads that must find nothing; nothing is written, so the length of the
/// wait cannot change the answer.
constexpr std::chrono::milliseconds kEmptyWait{300};

/// One read_weight call: the bytes the scale sends first (none: nothing), and
/// what the call answers and leaves in the session.
struct Step {
  std::string send;
  Kind kind;  // ignored when `weight` is set
  std::string message;
  std::optional<double> weight;
  std::uint64_t ok_count;
  std::uint64_t err_count;
  std::string rx_buffer;
};

class DriverSessionPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ScaleSimulator::Options o;
    o.rate_hz = 0;  // the test sends every byte itself
    o.check_line_settings = false;
    sim_ = std::make_unique<ScaleSimulator>(o);
    sim_->export_com_dir();
  }

  /// A session of the driver on the simulator's port.
  DriverSession open(const std::string& driver_id) {
    SerialPort port;
    EXPECT_TRUE(port.open("COM3", SerialConfig{}));
    auto transport = std::make_unique<SerialTransport>(std::move(port), "COM3");
    auto session = serial_core::DriverRegistry::global().get(driver_id)->open_session(std::move(transport),
                                                                                      "COM3", SerialConfig{});
    EXPECT_TRUE(session.ok());
    return std::move(session.value());
  }

  void run(const std::string& driver_id, const std::vector<Step>& steps) {
    const auto driver = serial_core::DriverRegistry::global().get(driver_id);
    DriverSession session = open(driver_id);
    std::string last_error;
    int n = 0;
    for (const auto& step : steps) {
      SCOPED_TRACE("step " + std::to_string(++n) + " " + testing::PrintToString(step.send));
      if (!step.send.empty()) {
        sim_->write_raw(step.send);
        ASSERT_TRUE(sim_->wait_until_queued(step.send.size(), 10s));
      }
      const auto result = driver->read_weight(session, step.send.empty() ? kEmptyWait : kWait);
      if (step.weight) {
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_DOUBLE_EQ(result.value().weight, *step.weight);
      } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, step.kind);
        EXPECT_EQ(result.error().message, step.message);
      }
      const auto status = driver->status(session);
      EXPECT_TRUE(status.connected);
      EXPECT_EQ(status.ok_count, step.ok_count);
      EXPECT_EQ(status.err_count, step.err_count);
      // A rejection sets the last error, a good reading empties it, no data leaves it.
      if (step.weight) {
        last_error.clear();
      } else if (step.kind == Kind::Rejected) {
        last_error = step.message;
      }
      EXPECT_EQ(status.last_error, last_error);
      EXPECT_EQ(status.last_read.has_value(), step.ok_count > 0);
      EXPECT_EQ(session.rx_buffer, step.rx_buffer);
    }
  }

  std::unique_ptr<ScaleSimulator> sim_;
};

TEST_F(DriverSessionPty, CasLegacyReadsRejectsAndWaits) {
  run("cas.legacy",
      {
          {"abc\r\n", Kind::Rejected, "CasProtocol::parse_bytes rejected 3B", std::nullopt, 0, 1, ""},
          {"", Kind::NoData, "", std::nullopt, 0, 1, ""},
          {"ST,GS,+0012.34kg\r\n", Kind::NoData, "", 12.34, 1, 1, ""},
          {" ST,GS,+0012.34kg\r\n", Kind::Rejected, "CasProtocol::parse_bytes rejected 17B", std::nullopt, 1,
           2, ""},
          // CI2001A needs its status byte as sent, above 0x7F.
          {std::string("ST,GS,\x01\x80,  12.345 kg\x03\x03\r\n"), Kind::NoData, "", 12.345, 2, 2, ""},
      });
}

TEST_F(DriverSessionPty, RiceLakeReadsTheRightAlignedNegativeField) {
  run("ricelake.iq355",
      {
          {"\x02-  12.50KG \r\n", Kind::NoData, "", -12.5, 1, 0, ""},
          {"\x02-  12.50KG\r\n", Kind::Rejected, "ricelake.iq355 rejected 11B", std::nullopt, 1, 1, ""},
          {"", Kind::NoData, "", std::nullopt, 1, 1, ""},
      });
}

TEST_F(DriverSessionPty, KeliAssemblesFramesSplitAcrossReads) {
  run("keli.d2008",
      {
          {"xx=05.2\n", Kind::NoData, "", std::nullopt, 0, 0, "=05.2"},
          {"10-=0\n", Kind::NoData, "", -12.5, 1, 0, "=0"},
          {"ABCDEF\n", Kind::Rejected, "keli.d2008 rejected payload '0ABCDEF'", std::nullopt, 1, 1, ""},
          {"", Kind::NoData, "", std::nullopt, 1, 1, ""},
      });
}

TEST_F(DriverSessionPty, ClosedPortIsNotOpenAndCannotStartASession) {
  for (const auto& driver : serial_core::DriverRegistry::global().all()) {
    SCOPED_TRACE(driver->id());
    DriverSession session = open(driver->id());
    ASSERT_TRUE(driver->is_open(session));
    session.transport->close();
    EXPECT_FALSE(driver->is_open(session));
    EXPECT_FALSE(driver->status(session).connected);
    const auto result = driver->read_weight(session, kEmptyWait);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), DriverError::not_open());

    SerialPort never_opened;
    auto refused = driver->open_session(std::make_unique<SerialTransport>(std::move(never_opened), "COM3"),
                                        "COM3", SerialConfig{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), DriverError::open_failed("transport is not open"));
  }
}

}  // namespace
