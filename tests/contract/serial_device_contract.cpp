// The serial device contract: time-outs, partial reads, purge, writes, open failures, a busy port,
// closing and reopening. Each platform instantiates it with the peer of its own ports.
#include "serial_device_contract.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <thread>

#include "platform/serial_device.hpp"

namespace test_support {

void SerialDeviceContract::SetUp() {
  peer_ = GetParam().make();
  if (peer_->port().empty()) GTEST_SKIP() << "no port with a peer on this machine";
}

namespace {

using platform::SerialDevice;
using namespace std::chrono_literals;

// Long enough for a loaded machine (or wine) to move a few bytes; reads return as soon as
// their bytes are there, so passing tests never wait this long.
constexpr std::chrono::milliseconds kGenerous = 5s;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <class T>
std::optional<support::Error> failure_of(const support::Result<T>& result) {
  if (result.ok()) return std::nullopt;
  return result.error();
}

// A failure that is not a time-out carries the OS code and a text for the log.
void expect_hard_failure(const std::optional<support::Error>& error) {
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->timed_out);
  EXPECT_NE(error->code.value(), 0);
  EXPECT_FALSE(error->message.empty());
}

void expect_time_out(const std::optional<support::Error>& error) {
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->timed_out) << error->message;
}

void ask(SerialDevice& device) {
  const auto written = device.write(bytes_of(kContractRequest));
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(written.value(), kContractRequest.size());
}

// Reads until `count` bytes came, never asking for more; stops at the first failed read.
std::string read_count(SerialDevice& device, std::size_t count) {
  std::string got;
  std::array<std::uint8_t, 64> buffer{};
  while (got.size() < count) {
    const auto n = device.read(std::span(buffer).first(std::min(buffer.size(), count - got.size())));
    if (!n.ok()) {
      ADD_FAILURE() << "after " << got.size() << " bytes: " << n.error().message;
      break;
    }
    got.append(reinterpret_cast<const char*>(buffer.data()), n.value());
  }
  return got;
}

::testing::AssertionResult open_into(SerialDevice& device, const std::string& port,
                                     std::chrono::milliseconds timeout = kGenerous) {
  auto opened = SerialDevice::open(port, {}, timeout);
  if (!opened.ok()) return ::testing::AssertionFailure() << port << ": " << opened.error().message;
  device = std::move(opened.value());
  return ::testing::AssertionSuccess();
}

// With the time-out set to `timeout`, a read of an empty driver queue ends as a time-out.
void expect_read_times_out(SerialDevice& device, std::chrono::milliseconds timeout) {
  ASSERT_TRUE(device.set_read_timeout(timeout).ok());
  std::array<std::uint8_t, 64> buffer{};
  expect_time_out(failure_of(device.read(buffer)));
  ASSERT_TRUE(device.set_read_timeout(kGenerous).ok());
}

void expect_answer(SerialDevice& device) {
  ask(device);
  EXPECT_EQ(read_count(device, kContractAnswer.size()), kContractAnswer);
}

// Asks, then waits (a bounded while) until the driver holds exactly the whole answer.
[[nodiscard]] bool answer_waiting(SerialDevice& device) {
  ask(device);
  const std::size_t count = kContractAnswer.size();
  for (int i = 0; i < 1000; ++i) {
    const auto n = device.bytes_available();
    if (!n.ok() || n.value() > count) return false;
    if (n.value() == count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Operation {
  const char* name;
  std::function<std::optional<support::Error>(SerialDevice&)> run;
};

// Line settings every driver takes, a pseudo-terminal included.
const Operation kSettingChanges[] = {
    {"baud rate 19200", [](SerialDevice& d) { return failure_of(d.set_baud_rate(19200)); }},
    {"baud rate 115200", [](SerialDevice& d) { return failure_of(d.set_baud_rate(115200)); }},
    {"two stop bits",
     [](SerialDevice& d) { return failure_of(d.set_stop_bits(platform::SerialStopBits::Two)); }},
    {"read time-out", [](SerialDevice& d) { return failure_of(d.set_read_timeout(100ms)); }},
    {"back to 9600 8N1",
     [](SerialDevice& d) -> std::optional<support::Error> {
       for (auto error : {failure_of(d.set_baud_rate(9600)), failure_of(d.set_data_bits(8)),
                          failure_of(d.set_parity(platform::SerialParity::None)),
                          failure_of(d.set_stop_bits(platform::SerialStopBits::One)),
                          failure_of(d.set_read_timeout(kGenerous))}) {
         if (error) return error;
       }
       return std::nullopt;
     }},
};

// Line settings a UART takes but a pseudo-terminal does not: it carries 8 bits without parity.
// Linux refuses the change; wine refuses 7 data bits but reports a parity change as made and
// then fails the next one. Only a closed device is held to refusing them.
const Operation kSettingsADriverMayRefuse[] = {
    {"7 data bits", [](SerialDevice& d) { return failure_of(d.set_data_bits(7)); }},
    {"even parity", [](SerialDevice& d) { return failure_of(d.set_parity(platform::SerialParity::Even)); }},
    {"odd parity", [](SerialDevice& d) { return failure_of(d.set_parity(platform::SerialParity::Odd)); }},
};

// What else a closed device must refuse.
const Operation kIoOperations[] = {
    {"read",
     [](SerialDevice& d) {
       std::array<std::uint8_t, 8> buffer{};
       return failure_of(d.read(buffer));
     }},
    {"write", [](SerialDevice& d) { return failure_of(d.write(bytes_of(kContractRequest))); }},
    {"bytes available", [](SerialDevice& d) { return failure_of(d.bytes_available()); }},
    {"purge", [](SerialDevice& d) { return failure_of(d.purge()); }},
    {"DTR", [](SerialDevice& d) { return failure_of(d.set_dtr(true)); }},
};

TEST_P(SerialDeviceContract, WritesTheRequestAndReadsTheAnswer) {
  SerialDevice device;
  ASSERT_TRUE(open_into(device, peer().port()));
  EXPECT_TRUE(device.is_open());
  expect_answer(device);
  // An empty write is accepted and sends nothing.
  const auto none = device.write({});
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_EQ(none.value(), 0u);
  expect_answer(device);
}

TEST_P(SerialDeviceContract, AReadWithoutDataTimesOut) {
  const struct {
    const char* name;
    bool at_open;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {"zero: look and return", false, 0ms},
      {"short, set later", false, 50ms},
      {"longer, set later", false, 300ms},
      {"short, given at open", true, 50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialDevice device;
    ASSERT_TRUE(open_into(device, peer().port(), c.at_open ? c.timeout : kGenerous));
    if (c.at_open) {
      std::array<std::uint8_t, 16> buffer{};
      expect_time_out(failure_of(device.read(buffer)));
      ASSERT_TRUE(device.set_read_timeout(kGenerous).ok());
    } else {
      expect_read_times_out(device, c.timeout);
    }
    // A time-out is no fault: the device reads on.
    expect_answer(device);
  }
}

TEST_P(SerialDeviceContract, AReadTakesWhatIsThereUpToTheBuffer) {
  SerialDevice device;
  ASSERT_TRUE(open_into(device, peer().port()));
  ASSERT_TRUE(answer_waiting(device));

  // A small buffer takes its fill and leaves the rest with the driver.
  std::array<std::uint8_t, 5> small{};
  const auto first = device.read(small);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_EQ(first.value(), small.size());
  EXPECT_EQ(std::string(small.begin(), small.end()), kContractAnswer.substr(0, small.size()));
  const auto left = device.bytes_available();
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left.value(), kContractAnswer.size() - small.size());

  // A large one returns what is there without waiting for its fill. The bytes are queued already,
  // so a short time-out does: wine waits it out before it hands them over.
  ASSERT_TRUE(device.set_read_timeout(500ms).ok());
  std::array<std::uint8_t, 256> large{};
  const auto rest = device.read(large);
  ASSERT_TRUE(rest.ok()) << rest.error().message;
  EXPECT_EQ(std::string(large.begin(), large.begin() + static_cast<std::ptrdiff_t>(rest.value())),
            kContractAnswer.substr(small.size()));

  expect_read_times_out(device, 50ms);
}

TEST_P(SerialDeviceContract, PurgeDiscardsWhatWasReceived) {
  SerialDevice device;
  ASSERT_TRUE(open_into(device, peer().port()));
  ASSERT_TRUE(answer_waiting(device));
  ASSERT_TRUE(device.purge().ok());
  const auto left = device.bytes_available();
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left.value(), 0u);
  expect_read_times_out(device, 100ms);
  // The next answer comes whole.
  expect_answer(device);
}

TEST_P(SerialDeviceContract, LineSettingsChangeOnAnOpenDevice) {
  SerialDevice device;
  ASSERT_TRUE(open_into(device, peer().port()));
  for (const auto& change : kSettingChanges) {
    SCOPED_TRACE(change.name);
    const auto error = change.run(device);
    EXPECT_FALSE(error.has_value()) << error->message;
  }
  expect_answer(device);
}

TEST_P(SerialDeviceContract, OpeningFailsWithTheOsError) {
  const struct {
    const char* name;
    std::string port;
  } cases[] = {
      {"no such port", peer().missing_port()},
      {"a path, not a name", peer().port() + "/.."},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_hard_failure(failure_of(SerialDevice::open(c.port, {}, kGenerous)));
  }
}

TEST_P(SerialDeviceContract, AnOpenPortIsBusyUntilItsOwnerClosesIt) {
  const auto expect_busy = [&] {
    auto second = SerialDevice::open(peer().port(), {}, kGenerous);
    if (peer().refuses_a_second_opener()) expect_hard_failure(failure_of(second));
  };
  SerialDevice owner;
  ASSERT_TRUE(open_into(owner, peer().port()));
  expect_busy();
  // The owner is not disturbed by the other opener.
  expect_answer(owner);

  // Handing the device on moves the ownership, not the port.
  SerialDevice moved(std::move(owner));
  EXPECT_TRUE(moved.is_open());
  expect_busy();

  // Assigning over an open device closes it.
  moved = SerialDevice();
  EXPECT_FALSE(moved.is_open());
  SerialDevice next;
  ASSERT_TRUE(open_into(next, peer().port()));
  expect_answer(next);
}

TEST_P(SerialDeviceContract, AClosedDeviceRefusesEverythingAndTheNameOpensAgain) {
  SerialDevice device;
  ASSERT_TRUE(open_into(device, peer().port()));
  device.close();
  EXPECT_FALSE(device.is_open());
  device.close();  // a second close does nothing
  SerialDevice never_opened;
  for (SerialDevice* closed : {&device, &never_opened}) {
    SCOPED_TRACE(closed == &device ? "closed" : "never opened");
    for (const auto& operations :
         {std::span<const Operation>(kIoOperations), std::span<const Operation>(kSettingChanges),
          std::span<const Operation>(kSettingsADriverMayRefuse)}) {
      for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        expect_hard_failure(operation.run(*closed));
      }
    }
  }

  ASSERT_TRUE(open_into(device, peer().port()));
  expect_answer(device);
}

}  // namespace

}  // namespace test_support
