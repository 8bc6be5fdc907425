// The serial device's failures as a SerialPort passes them on: the caller gets the system's error
// and the port's log line shows the system's text for it; a port another opener holds can be
// told quietly. Runs with each platform's peer.
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "platform/os_error.hpp"
#include "platform/serial_device.hpp"
#include "serial_core/serial/serial_port.hpp"
#include "serial_device_contract.hpp"

namespace test_support {

namespace {

using serial_core::SerialConfig;
using serial_core::SerialPort;

TEST_P(SerialDeviceContract, AFailedOpenReachesTheCallerAndTheLogWithTheSystemsText) {
  SerialPort owner;
  ASSERT_TRUE(owner.open(peer().port(), SerialConfig{}));
  const struct {
    const char* name;
    std::string port;
    bool in_use;
  } cases[] = {
      {"no such port", peer().missing_port(), false},
      {"held by another opener", peer().port(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.in_use && !peer().refuses_a_second_opener()) continue;
    LogCapture capture;
    SerialPort port;
    const support::Status opened = port.open(c.port, SerialConfig{});
    ASSERT_FALSE(opened.ok());
    const support::Error& error = opened.error();
    EXPECT_FALSE(error.timed_out);
    EXPECT_EQ(platform::is_port_in_use(error), c.in_use) << error.message;
    // The text is the system's own for the code it reported, not a stand-in of ours.
    ASSERT_NE(error.code.value(), 0);
    EXPECT_EQ(error.message, platform::os_error(error.code.value()).message);
    // A port held by another program is no fault of this service's: an Info, not an Error.
    const std::vector<std::string> line{"Failed to open " + c.port + ": " + error.message};
    EXPECT_EQ(capture.messages(c.in_use ? "INFO" : "ERROR"), line);
    EXPECT_TRUE(capture.messages(c.in_use ? "ERROR" : "INFO").empty());
    // Whether another opener holds the port can also be asked without a word in the log.
    LogCapture quiet;
    EXPECT_EQ(SerialPort::held_elsewhere(c.port), c.in_use);
    EXPECT_TRUE(quiet.messages("ERROR").empty());
    EXPECT_TRUE(quiet.messages("INFO").empty());
  }
}

}  // namespace

}  // namespace test_support
