// The detection wizard on a real COM port under wine: the start route opens a session on a port
// mapped to a simulated SICS scale, and the worker finds it. Run by
// tests/e2e/win_detection_wizard.sh, which starts the simulator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api_server/balanzas.hpp"
#include "api_server/probe_worker.hpp"
#include "common/manager_options.hpp"
#include "common/temp_dir.hpp"
#include "platform/environment.hpp"
#include "platform/text.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"

namespace api_server {
namespace {

using namespace std::chrono_literals;

TEST(WineDetectionWizard, StartRouteDetectsTheSicsScale) {
  const std::string port = platform::get_env("ZELTO_TEST_COM_PORT").value_or("");
  if (port.empty()) GTEST_SKIP() << "needs a simulated scale (tests/e2e/win_detection_wizard.sh)";
  test_support::TempDir dir;
  const auto options = test_support::manager_options_in(dir);
  serial_core::Config config;
  serial_core::ScaleManager manager(config, options);
  SessionStore sessions;
  const std::string audit = dir.file("audit.jsonl");

  StartDetection started = handle_start_detection(R"({"port": ")" + port + R"(", "timeout_ms": 120000})",
                                                  manager, sessions, audit);
  ASSERT_EQ(started.response.status, 201) << started.response.body;
  ASSERT_TRUE(started.job.has_value());
  const auto session = started.job->session;
  started.job->running = std::make_shared<std::atomic<bool>>(true);
  ThreadGroup workers;
  spawn_probe_thread(*started.job, workers);
  ASSERT_TRUE(workers.wait_idle(120s));

  EXPECT_EQ(session->state(), SessionState::Completed);
  const auto events = session->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].combination, "9600 8N1");
  EXPECT_EQ(events[0].status, "detected (SICS)");
  EXPECT_EQ(events[0].confidence, 83);
  const auto record = nlohmann::json::parse(test_support::read_file(platform::utf8_path(audit)));
  EXPECT_EQ(record.at("port"), port);
  EXPECT_EQ(record.at("protocolo_detectado"), "SICS");
  EXPECT_EQ(record.at("status"), "COMPLETED");
}

}  // namespace
}  // namespace api_server
