// Driver sessions without a serial port: opening (and releasing a closed
// transport), every buffer state of the Keli frame assembly, and the status
// age with an injected time. The transport is an in-memory stand-in that hands
// out scripted lines; the sessions over a real port are in the integration tests.
#include "serial_core/drivers/driver_session.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "serial_core/drivers/driver_registry.hpp"

namespace {

using namespace std::chrono_literals;

using serial_core::Bytes;
using serial_core::DriverError;
using serial_core::DriverSession;
using serial_core::SerialConfig;
using Kind = DriverError::Kind;

/// Hands out one scripted line per read; empty bytes once the script is used up.
class ScriptedTransport : public serial_core::Transport {
 public:
  explicit ScriptedTransport(std::deque<Bytes> lines, bool open = true, bool* destroyed = nullptr)
      : lines_(std::move(lines)), open_(open), destroyed_(destroyed) {}
  ~ScriptedTransport() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

  support::Result<std::size_t> read_bytes(std::span<std::uint8_t>, std::chrono::milliseconds) override {
    return std::size_t{0};
  }
  support::Result<std::size_t> write_bytes(std::span<const std::uint8_t> bytes) override {
    return bytes.size();
  }
  Bytes read_line(std::chrono::milliseconds timeout) override { return read_with_deadline(timeout); }
  Bytes read_with_deadline(std::chrono::milliseconds) override {
    if (!open_ || lines_.empty()) return {};
    Bytes line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  bool is_open() const override { return open_; }
  void close() override { open_ = false; }
  std::string port_name() const override { return "COM7"; }

 private:
  std::deque<Bytes> lines_;
  bool open_;
  bool* destroyed_;
};

DriverSession open(const std::string& driver_id, std::deque<Bytes> lines) {
  const auto driver = serial_core::DriverRegistry::global().get(driver_id);
  auto session =
      driver->open_session(std::make_unique<ScriptedTransport>(std::move(lines)), "COM7",
                           SerialConfig{19200, 7, serial_core::Parity::Even, serial_core::StopBits::Two});
  EXPECT_TRUE(session.ok());
  return std::move(session.value());
}

TEST(DriverSession, OpenNeedsAnOpenTransport) {
  for (const auto& driver : serial_core::DriverRegistry::global().all()) {
    SCOPED_TRACE(driver->id());
    bool destroyed = false;
    auto failed = driver->open_session(
        std::make_unique<ScriptedTransport>(std::deque<Bytes>{}, false, &destroyed), "COM7", SerialConfig{});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), DriverError::open_failed("transport is not open"));
    EXPECT_TRUE(destroyed);  // the closed transport is released, not leaked

    auto opened =
        driver->open_session(std::make_unique<ScriptedTransport>(std::deque<Bytes>{}), "COM7",
                             SerialConfig{19200, 7, serial_core::Parity::Even, serial_core::StopBits::Two});
    ASSERT_TRUE(opened.ok());
    const DriverSession& s = opened.value();
    EXPECT_EQ(s.driver_id, driver->id());
    EXPECT_EQ(s.port, "COM7");
    EXPECT_EQ(s.config, (SerialConfig{19200, 7, serial_core::Parity::Even, serial_core::StopBits::Two}));
    EXPECT_TRUE(s.rx_buffer.empty() && s.last_error.empty());
    EXPECT_EQ(s.ok_count, 0u);
    EXPECT_EQ(s.err_count, 0u);
    EXPECT_FALSE(s.last_read.has_value());
    EXPECT_TRUE(driver->is_open(s));
    const auto status = driver->status(s);
    EXPECT_TRUE(status.connected);
    EXPECT_FALSE(status.last_read.has_value());
    EXPECT_GE(status.secs_since_read, 0.0);
  }
}

/// One read_weight call and what it should answer and leave behind.
struct Step {
  Kind kind;  // the error kind, ignored when `weight` is set
  std::string message;
  std::optional<double> weight;
  std::uint64_t ok_count;
  std::uint64_t err_count;
  std::string last_error;
  std::string rx_buffer;
};

void run_steps(const std::string& driver_id, std::deque<Bytes> lines, const std::vector<Step>& steps) {
  const auto driver = serial_core::DriverRegistry::global().get(driver_id);
  DriverSession session = open(driver_id, std::move(lines));
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("read " + std::to_string(++n));
    const auto result = driver->read_weight(session, 1000ms);
    if (step.weight) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_DOUBLE_EQ(result.value().weight, *step.weight);
      EXPECT_TRUE(session.last_read.has_value());
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind, step.kind);
      EXPECT_EQ(result.error().message, step.message);
    }
    const auto status = driver->status(session);
    EXPECT_EQ(status.ok_count, step.ok_count);
    EXPECT_EQ(status.err_count, step.err_count);
    EXPECT_EQ(status.last_error, step.last_error);
    EXPECT_EQ(session.rx_buffer, step.rx_buffer);
  }
}

TEST(DriverSession, KeliAssemblesFramesAcrossReads) {
  const std::string rejected = "keli.d2008 rejected payload 'ABCDEFG'";
  run_steps("keli.d2008",
            {"xx=05.2", "10-=0", "5.2100=05.210-", "", "junk", "=ABCDEFG=",
             "=\xFF"
             "12345="},
            {
                {Kind::NoData, "", std::nullopt, 0, 0, "", "=05.2"},  // incomplete, junk dropped
                {Kind::NoData, "", -12.5, 1, 0, "", "=0"},            // completed by the next read
                {Kind::NoData, "", 12.5, 2, 0, "", "=05.210-"},       // oldest frame first
                {Kind::NoData, "", -12.5, 3, 0, "", ""},              // the kept frame, nothing read
                {Kind::NoData, "", std::nullopt, 3, 0, "", ""},       // no '=': buffer emptied
                {Kind::Rejected, rejected, std::nullopt, 3, 1, rejected, "="},
                // The '=' kept from before starts the frame; a broken byte is shown replaced.
                {Kind::Rejected,
                 "keli.d2008 rejected payload '=\xEF\xBF\xBD"
                 "12345'",
                 std::nullopt, 3, 2,
                 "keli.d2008 rejected payload '=\xEF\xBF\xBD"
                 "12345'",
                 "="},
            });
}

TEST(DriverSession, StatusAgeInWholeMilliseconds) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  DriverSession session;
  session.opened_at = serial_core::UtcTime(std::chrono::hours(1000));
  const struct {
    std::optional<microseconds> last_read_after_open;
    microseconds now_after_open;
    double secs;
  } rows[] = {
      {std::nullopt, microseconds(0), 0.0},
      {std::nullopt, microseconds(1'500'999), 1.5},  // whole milliseconds
      {std::nullopt, microseconds(-5'000), 0.0},     // a clock stepped back counts as 0
      {microseconds(10'000'000), microseconds(12'345'000), 2.345},
      {microseconds(10'000'000), microseconds(9'000'000), 0.0},
  };
  for (const auto& row : rows) {
    session.last_read.reset();
    if (row.last_read_after_open) session.last_read = session.opened_at + *row.last_read_after_open;
    const auto status = serial_core::session_status(session, session.opened_at + row.now_after_open);
    EXPECT_DOUBLE_EQ(status.secs_since_read, row.secs);
    EXPECT_EQ(status.last_read, session.last_read);
    EXPECT_FALSE(status.connected);  // no transport
  }
}

}  // namespace
