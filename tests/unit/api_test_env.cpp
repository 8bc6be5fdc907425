// The running API server with test scales used by the API tests.
#include "api_test_env.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "common/manager_options.hpp"
#include "support/lock_or_recover.hpp"

namespace api_test {

using namespace std::chrono_literals;

Clock::time_point fixed_now() {
  // Each call returns the same instant, so every age derived from it, such as reading age or time
  // since the last scan, comes out the same on every run.
  return Clock::time_point(std::chrono::seconds(1797238800 + 5 * 60 + 7)) + 500ms;
}

serial_core::ManagedScale connected_scale() {
  serial_core::ManagedScale s;
  s.port = "COM3";
  s.config = {9600, 8, serial_core::Parity::None, serial_core::StopBits::One};
  s.driver_id = "cas.legacy";
  s.status = "connected";
  s.last_reading.unit = "kg";
  s.last_reading.weight = 12.34;
  s.last_reading.stable = true;
  s.last_reading.in_range = true;
  s.last_raw = "ST,GS,+  12.34kg\r\n";
  // Both timestamps sit 1000 ms before fixed_now(), so with clock_offset_ms at zero the manager's
  // clock sees this reading as exactly one second old.
  s.last_raw_timestamp = fixed_now() - 1000ms;
  s.weight_timestamp = fixed_now() - 1000ms;
  s.read_ok_count = 42;
  s.read_empty_count = 3;
  s.read_parse_fail_count = 1;
  return s;
}

serial_core::ManagedScale disconnected_scale() {
  serial_core::ManagedScale s;
  s.port = "COM7";
  s.config = {2400, 7, serial_core::Parity::Even, serial_core::StopBits::Two};
  s.driver_id = "auto.synth.abc";
  s.status = "disconnected";
  // The weight is NaN and the unit is left default-constructed, giving the API a reading with no
  // finite value.
  s.last_reading.weight = std::numeric_limits<double>::quiet_NaN();
  // The explicit length of 3 keeps the raw text byte-exact, including bytes outside printable
  // ASCII.
  s.last_raw = std::string("\x01\x7f\x80", 3);
  s.last_raw_timestamp = fixed_now() - 10s;
  s.weight_timestamp = fixed_now() - 10s;
  s.consecutive_empty_count = 5;
  s.consecutive_hard_errors = 2;
  return s;
}

std::string request(const std::string& method, const std::string& url, const std::string& extra,
                    const std::string& body) {
  std::string text = method + " " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra;
  // Content-Length is added for any non-empty body and for every POST, so a POST without a body
  // still sends "Content-Length: 0".
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The lone CRLF ends the header block, so each line in extra must already end in CRLF or the
  // headers run together.
  return text + "\r\n" + body;
}

namespace {

// Loop threads that only keep their heartbeat while the manager runs.
void idle_loop(const serial_core::LoopContext& c) {
  // The running flag is checked before each beat, so the loop ends once the manager clears it; the
  // sleep's result is dropped because the condition rechecks the flag anyway.
  while (c.running->load()) {
    c.beat();
    (void)c.sleep_while_running(5ms);
  }
}

}  // namespace

ApiEnv::ApiEnv(std::vector<serial_core::ManagedScale> scales) {
  config = std::make_shared<serial_core::Config>();
  // Port 0 lets the system pick a free port; the chosen one is read back through bound_port()
  // below.
  config->api_port = 0;
  config->discovery_declarative_dir = dir.file("drafts");
  config->audit_jsonl_path = dir.file("audit.jsonl");
  auto options = test_support::manager_options_in(dir);
  options.api_lock_limit = 100ms;
  options.supervisor_period = 10ms;
  options.scan_poll = 5ms;
  // The clock captures the shared atomic, not the ApiEnv, so a test can shift the manager's clock
  // by storing to clock_offset_ms while the manager runs.
  options.clock = [offset = clock_offset_ms] {
    return fixed_now() + std::chrono::milliseconds(offset->load());
  };
  // Takes the place of the port scan: the scales are copied into shared state keyed by port, so a
  // later scale with the same port overwrites an earlier one, and last_scan is set 30 s before the
  // fixed now.
  options.bodies.scan_pass = [scales](const serial_core::Config&,
                                      const std::shared_ptr<serial_core::StateMutex>& state,
                                      const serial_core::SharedFlag&, const serial_core::SharedFlag&) {
    auto guard = support::lock_or_recover(*state);
    for (const auto& scale : scales) guard->scales[scale.port] = scale;
    guard->last_scan = fixed_now() - 30s;
  };
  options.bodies.hotplug_loop = idle_loop;
  options.bodies.read_loop = idle_loop;
  manager = std::make_shared<serial_core::ScaleManager>(*config, std::move(options));
  manager->start();
  api = std::make_unique<api_server::ApiServer>();
  api->start(manager, config);
  const auto bound = api->bound_port();
  // On failure the test is marked failed and port_ stays 0, so later exchanges aim at port 0
  // instead of reading an empty optional.
  EXPECT_TRUE(bound.has_value());
  port_ = bound.value_or(0);
}

ApiEnv::~ApiEnv() {
  // Shutdown runs in reverse order of start: the API server is stopped and destroyed before the
  // manager it serves is stopped.
  api->stop();
  api.reset();
  manager->stop();
}

}  // namespace api_test
