// The detection wizard over the real API: the start route, the worker it starts and the
// progress stream, on a COM port that cannot be opened (so the run walks the whole matrix at
// once, on Linux and under wine alike).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api_server/probe_worker.hpp"
#include "api_server/scale_routes.hpp"
#include "api_test_env.hpp"
#include "common/eventually.hpp"
#include "common/http_client.hpp"
#include "common/temp_dir.hpp"
#include "platform/environment.hpp"
#include "platform/text.hpp"
#include "serial_core/detection/scale_detector.hpp"

namespace {

using api_test::ApiEnv;
using api_test::request;

// The run's audit record. The worker marks its session completed before it writes the record,
// so the stream's done frame (and a stop reply) can reach the client first: wait for the line.
nlohmann::json audit_record(const ApiEnv& env) {
  const auto path = platform::utf8_path(env.config->audit_jsonl_path);
  std::string text;
  EXPECT_TRUE(test_support::eventually([&] {
    text = test_support::read_file(path);
    return !text.empty() && text.back() == '\n';
  })) << "no audit record";
  return nlohmann::json::parse(text);
}

TEST(ApiWizard, StartRouteThenProgressStreamOfAPortThatCannotBeOpened) {
  ApiEnv env(std::vector<serial_core::ManagedScale>{});
  // The port is looked for in an empty COM map folder of the test's own (Linux); wine has no COM250.
  test_support::TempDir ports;
  const auto previous = platform::get_env("ZELTO_COM_DIR");
  platform::set_env("ZELTO_COM_DIR", platform::path_utf8(ports.path()));

  const auto started =
      env.exchange(request("POST", "/api/balanzas/detect", "Content-Type: application/json\r\n",
                           R"({"port": "com250", "timeout_ms": 120000})"));
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(started->status, 201) << started->body;
  EXPECT_EQ(started->header("Content-Type"), "application/json");
  EXPECT_EQ(started->header("Access-Control-Allow-Origin"), "*");
  const auto body = nlohmann::json::parse(started->body);
  EXPECT_EQ(body.at("port"), "COM250");
  EXPECT_EQ(body.at("status"), "Active");
  const std::string id = body.at("session_id").get<std::string>();

  test_support::HttpClient client(env.port());
  client.send(request("GET", "/api/balanzas/detect/" + id + "/stream"));
  const auto stream = client.read_reply();
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->header("Content-Type"), "text/event-stream");
  std::string expected;
  for (const auto& setting : serial_core::serial_candidate_matrix(5)) {
    expected +=
        "event: progress\ndata: " +
        api_server::ProbeEvent{api_server::combination_text(setting), "", "", 0, "probing"}.to_json() +
        "\n\n";
  }
  expected += "event: progress\ndata: " + api_server::ProbeEvent{"*", "", "", 0, "failed"}.to_json() + "\n\n";
  expected += "event: done\ndata: {\"events_total\":71}\n\n";
  EXPECT_EQ(stream->body, expected);

  // The finished session still answers its stop route.
  const auto stop = env.exchange(request("POST", "/api/balanzas/detect/" + id + "/stop"));
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->status, 200);
  EXPECT_EQ(nlohmann::json::parse(stop->body).at("was_active"), false);
  EXPECT_EQ(nlohmann::json::parse(stop->body).at("status"), "Completed");

  const auto record = audit_record(env);
  EXPECT_EQ(record.at("session_id"), id);
  EXPECT_EQ(record.at("port"), "COM250");
  EXPECT_EQ(record.at("status"), "COMPLETED");
  EXPECT_EQ(record.at("params_finales").at("parity"), "7N1");

  platform::set_env("ZELTO_COM_DIR", previous);
}

// Under wine, with a simulated SICS scale mapped as a COM port (tests/e2e/win_detection_wizard.sh):
// the start route over the real API finds the scale at the first setting.
TEST(ApiWizard, StartRouteDetectsAMappedScale) {
  const std::string port = platform::get_env("ZELTO_TEST_COM_PORT").value_or("");
  if (port.empty()) GTEST_SKIP() << "needs a simulated scale (tests/e2e/win_detection_wizard.sh)";
  ApiEnv env(std::vector<serial_core::ManagedScale>{});
  const auto started = env.exchange(request(
      "POST", "/api/balanzas/detect", "Content-Type: application/json\r\n", R"({"port": ")" + port + "\"}"));
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(started->status, 201) << started->body;
  const std::string id = nlohmann::json::parse(started->body).at("session_id").get<std::string>();

  test_support::HttpClient client(env.port());
  client.send(request("GET", "/api/balanzas/detect/" + id + "/stream"));
  const auto stream = client.read_reply();
  ASSERT_TRUE(stream.has_value());
  const std::string answer = "S S     12.345 kg\r\nS S     12.345 kg\r\nS S     12.345 kg\r\n";
  std::string hex;
  for (const auto& pair : api_server::hex_byte_list(answer)) hex += (hex.empty() ? "" : " ") + pair;
  const api_server::ProbeEvent detected{"9600 8N1", hex, api_server::printable_ascii(answer), 83,
                                        "detected (SICS)"};
  EXPECT_EQ(stream->body, "event: progress\ndata: " + detected.to_json() +
                              "\n\nevent: done\ndata: {\"events_total\":1}\n\n");
  const auto record = audit_record(env);
  EXPECT_EQ(record.at("protocolo_detectado"), "SICS");
  EXPECT_EQ(record.at("status"), "COMPLETED");
}

}  // namespace
