// The API's routes over real loopback HTTP: every route with its status, header order and
// body, the unknown forms, OPTIONS, the Host check, the body rules and lock time-outs.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api_server/api_server.hpp"
#include "api_server/routes.hpp"
#include "api_server/scale_routes.hpp"
#include "api_test_env.hpp"
#include "common/http_client.hpp"
#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"

namespace {

using api_test::ApiEnv;
using api_test::request;
using test_support::HttpReply;
using namespace std::chrono_literals;

// The four header names that every routed reply must start with, in exactly this order; any
// headers after them are left unchecked.
const std::vector<std::string> kJsonHead = {"Content-Type", "Access-Control-Allow-Origin",
                                            "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"};

// The reply's first header names and the values of the cross-origin pairs.
void expect_routed_head(const HttpReply& reply) {
  // The size check comes first so that taking the first four names never reads past the end of a
  // shorter header list.
  const auto names = reply.header_names();
  ASSERT_GE(names.size(), kJsonHead.size());
  // This checks order as well as presence: a reply carrying the same four headers in another order
  // fails here.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4), kJsonHead);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "Content-Type");
}

// Quotes and escapes a text as a JSON string literal, so a configured folder path with backslashes
// or quotes matches the dumped body. For example, a path `a\b` becomes `"a\\b"`.
std::string json_text(const std::string& text) {
  return nlohmann::json(text).dump();
}

// Unlike the pretty-printed route bodies, the not-found body is expected as compact one-line JSON
// with a space after the colon.
constexpr const char* kNotFound = R"({"error": "Not Found"})";

// Every case shares one environment, so the order of the cases matters. The scan request runs last
// because it changes the manager's state.
TEST(ApiRoutes, EveryRouteAnswersWithItsStatusHeadersAndBody) {
  ApiEnv env;
  // Of the four names written below, only the first two start with "_synth_" and end in ".json".
  // The discovery status case expects 2 pending files, so an empty middle part still counts, while
  // a trailing ".bak" or a leading "x" does not.
  std::filesystem::create_directories(env.dir.path() / "drafts");
  for (const char* name : {"_synth_a.json", "_synth_.json", "_synth_b.json.bak", "x_synth_c.json"}) {
    test_support::write_file(env.dir.path() / "drafts" / name, "{}");
  }
  const struct {
    std::string raw;
    int status;
    std::string body;
  } cases[] = {
      {request("GET", "/api/scales"), 200,
       "[\n  {\n    \"baud_rate\": 9600,\n    \"data_bits\": 8,\n    \"parity\": \"None\",\n    \"port\": "
       "\"COM3\",\n"
       "    \"status\": \"connected\",\n    \"stop_bits\": \"1\"\n  },\n  {\n    \"baud_rate\": 2400,\n"
       "    \"data_bits\": 7,\n    \"parity\": \"Even\",\n    \"port\": \"COM7\",\n    \"status\": "
       "\"disconnected\",\n"
       "    \"stop_bits\": \"2\"\n  }\n]"},
      {request("GET", "/api/scales/COM3/weight"), 200,
       "{\n  \"age_ms\": 1000,\n  \"link\": \"ok\",\n  \"overload\": false,\n  \"port\": \"COM3\",\n"
       "  \"stable\": true,\n  \"stale\": false,\n  \"status\": \"ok\",\n  \"timestamp\": "
       "\"2026-12-14T09:05:06Z\",\n"
       "  \"unit\": \"kg\",\n  \"weight\": 12.34\n}"},
      {request("GET", "/api/scales/COM7/weight"), 503,
       "{\n  \"error\": \"Scale disconnected\",\n  \"port\": \"COM7\",\n  \"status\": \"error\",\n"
       "  \"timestamp\": \"2026-12-14T09:05:07Z\",\n  \"unit\": \"kg\",\n  \"weight\": null\n}"},
      {request("GET", "/api/scales/COM9/weight"), 404,
       "{\n  \"error\": \"Scale not found on COM9\",\n  \"port\": \"COM9\",\n  \"status\": \"error\",\n"
       "  \"timestamp\": \"2026-12-14T09:05:07Z\",\n  \"unit\": \"kg\",\n  \"weight\": null\n}"},
      {request("GET", "/api/scales/COM3/diag"), 200,
       "{\n  \"consecutive_empty_count\": 0,\n  \"consecutive_hard_errors\": 0,\n  \"driver_id\": "
       "\"cas.legacy\",\n"
       "  \"is_synth_driver\": false,\n  \"last_raw_hex\": \"53 54 2C 47 53 2C 2B 20 20 31 32 2E 33 34 6B 67 "
       "0D 0A \",\n"
       "  \"last_raw_line_size\": 18,\n  \"last_raw_printable\": \"ST,GS,+  12.34kg..\",\n"
       "  \"last_raw_timestamp\": \"2026-12-14T09:05:06Z\",\n  \"port\": \"COM3\",\n  \"read_empty_count\": "
       "3,\n"
       "  \"read_ok_count\": 42,\n  \"read_parse_fail_count\": 1,\n  \"scanning\": false,\n"
       "  \"status\": \"connected\",\n  \"unit\": \"kg\",\n  \"weight\": 12.34,\n"
       "  \"weight_timestamp\": \"2026-12-14T09:05:06Z\"\n}"},
      {request("GET", "/api/scales/COM7/diag"), 200,
       "{\n  \"consecutive_empty_count\": 5,\n  \"consecutive_hard_errors\": 2,\n  \"driver_id\": "
       "\"auto.synth.abc\",\n"
       "  \"is_synth_driver\": true,\n  \"last_raw_hex\": \"01 7F 80 \",\n  \"last_raw_line_size\": 3,\n"
       "  \"last_raw_printable\": \"...\",\n  \"last_raw_timestamp\": \"2026-12-14T09:04:57Z\",\n"
       "  \"port\": \"COM7\",\n  \"read_empty_count\": 0,\n  \"read_ok_count\": 0,\n"
       "  \"read_parse_fail_count\": 0,\n  \"scanning\": false,\n  \"status\": \"disconnected\",\n"
       "  \"unit\": \"\",\n  \"weight\": null,\n  \"weight_timestamp\": \"2026-12-14T09:04:57Z\"\n}"},
      {request("GET", "/api/scales/COM9/diag"), 404,
       "{\n  \"error\": \"Scale not found\",\n  \"port\": \"COM9\"\n}"},
      {request("GET", "/api/service/status"), 200,
       "{\n  \"config\": {\n    \"api_port\": 0,\n    \"hotplug_interval_secs\": 10,\n"
       "    \"scan_interval_secs\": 60\n  },\n  \"last_scan\": \"2026-12-14T09:04:37Z\",\n"
       "  \"scales_connected\": 2,\n  \"service_name\": \"ZeltoCOMService\",\n  \"status\": \"running\",\n"
       "  \"uptime_secs\": 0\n}"},
      {request("GET", "/api/discovery/status"), 200,
       "{\n  \"capture_ms\": 8000,\n  \"declarative_dir\": " +
           json_text(env.config->discovery_declarative_dir) +
           ",\n  \"enabled\": false,\n  \"synth_drivers_active\": 1,\n  \"synth_files_pending_review\": "
           "2\n}"},
      {request("OPTIONS", "/api/scales"), 204, ""},
      {request("OPTIONS", "/no/such/path"), 204, ""},
      // Paths match exactly and case-sensitively; a known path with another method is unknown.
      {request("GET", "/health?x=1"), 404, kNotFound},
      {request("GET", "/health/"), 404, kNotFound},
      {request("GET", "/HEALTH"), 404, kNotFound},
      {request("POST", "/health"), 404, kNotFound},
      {request("PUT", "/api/scales"), 404, kNotFound},
      {request("GET", "/api/scales/"), 404, kNotFound},
      {request("GET", "/api/scales/com3/weight"), 404, kNotFound},
      {request("GET", "/api/scales/COM/weight"), 404, kNotFound},
      {request("GET", "/api/scales/COM3x/weight"), 404, kNotFound},
      {request("GET", "/api/scales/COM3/weight?x=1"), 404, kNotFound},
      {request("GET", "/api/scales/COM3/weight/"), 404, kNotFound},
      {request("POST", "/api/scales/COM3/weight"), 404, kNotFound},
      {request("GET", "/api/balanzas/detect/123e4567-e89b-42d3-a456-426614174000/stop"), 404, kNotFound},
      {request("GET", "/events/weight?x=1"), 404, kNotFound},
      {request("GET", "/events/health/"), 404, kNotFound},
      {request("GET", "/events/scales/com3/weight"), 404, kNotFound},
      {request("GET", "/"), 404, kNotFound},
      // Last: it asks the manager for a scan.
      {request("POST", "/api/discovery/scan", "", "ignored"), 200,
       "{\n  \"message\": \"Scan started\",\n  \"status\": \"scanning\"\n}"},
  };
  // Each case is its own exchange. A failure inside one case does not stop the loop from running
  // the cases after it.
  for (const auto& c : cases) {
    // The trace shows only the request line, cut at its first carriage return, so a failure names
    // the method and path without the rest of the raw request.
    SCOPED_TRACE(c.raw.substr(0, c.raw.find('\r')));
    const auto reply = env.exchange(c.raw);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // Even 404 and 204 replies, including OPTIONS on an unknown path, must carry the same JSON and
    // cross-origin head as a successful route.
    expect_routed_head(*reply);
    EXPECT_EQ(reply->body, c.body);
  }
}

// The environment's verdict may be healthy, degraded or unhealthy. Each block therefore checks
// that the status code follows the body, not any one verdict.
TEST(ApiRoutes, HealthRoutesReportTheManagersJudgement) {
  ApiEnv env;
  {
    const auto reply = env.exchange(request("GET", "/health"));
    ASSERT_TRUE(reply);
    expect_routed_head(*reply);
    // ordered_json keeps the keys in the order they were sent; a plain json object would sort them
    // and hide the order being checked.
    const auto body = nlohmann::ordered_json::parse(reply->body);
    std::vector<std::string> keys;
    for (const auto& item : body.items()) keys.push_back(item.key());
    // For /health the keys come out in alphabetical order.
    EXPECT_EQ(keys, (std::vector<std::string>{"api_version", "scales_connected", "status", "uptime_secs"}));
    EXPECT_EQ(body["api_version"], "2.2.0.0");
    // Two scales are attached, but only COM3 counts, because COM7 is disconnected.
    EXPECT_EQ(body["scales_connected"], 1);  // COM7 is attached but not connected
    // Only "unhealthy" maps to 503; any other status word, such as "degraded", still answers 200.
    EXPECT_EQ(reply->status, body["status"] == "unhealthy" ? 503 : 200);
    // Re-dumping the parsed body with a two-space indent must give back the exact text. This
    // proves the indentation and that nothing trails the JSON.
    EXPECT_EQ(reply->body, body.dump(2));  // pretty-printed
  }
  {
    // The service health route carries more keys than /health and keeps them in report order
    // rather than sorted.
    const auto reply = env.exchange(request("GET", "/api/service/health"));
    ASSERT_TRUE(reply);
    expect_routed_head(*reply);
    const auto body = nlohmann::ordered_json::parse(reply->body);
    std::vector<std::string> keys;
    for (const auto& item : body.items()) keys.push_back(item.key());
    // The report's declared order, not sorted.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "uptime_secs", "scales_connected", "api_version",
                                              "threads", "scales", "issues"}));
    EXPECT_EQ(reply->status, body["status"] == "unhealthy" ? 503 : 200);
    EXPECT_EQ(reply->body, body.dump(2));
  }
}

// A lock time-out is no answer about the scales: the routes that would claim "none" or
// "not found" say 503 instead; the health routes say "unhealthy".
TEST(ApiRoutes, AStateLockTimeOutIsAnsweredAs503NotAsNoScales) {
  ApiEnv env;
  // The state stays locked for as long as `held` lives; resetting it further down releases the
  // lock.
  auto held = env.manager->lock_state_for_api("test holds the state");
  ASSERT_TRUE(held);
  const std::string timeout_body = "{\n  \"error\": \"state lock timeout\"\n}";
  // COM9 is unknown, yet under the held lock it gets the same 503 as known COM3 rather than a 404,
  // because the route cannot read the scale table.
  for (const std::string url : {"/api/scales", "/api/scales/COM3/weight", "/api/scales/COM9/weight",
                                "/api/scales/COM3/diag", "/api/service/status", "/api/discovery/status"}) {
    SCOPED_TRACE(url);
    const auto reply = env.exchange(request("GET", url));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    expect_routed_head(*reply);
    EXPECT_EQ(reply->body, timeout_body);
  }
  // The health route does not return the lock-timeout body. It reports "unhealthy", which maps to
  // 503.
  const auto health = env.exchange(request("GET", "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(nlohmann::json::parse(health->body)["status"], "unhealthy");
  // Releasing the lock and then getting a normal 200 shows that the lock was the only cause of the
  // 503s above.
  held.reset();
  const auto after = env.exchange(request("GET", "/api/scales"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// The one server thread must not wait for a scan to let go of the state: the scan request
// is answered while the state lock is held elsewhere.
// Settings read from a file with texts outside the known words are shown as the file has them.
TEST(ApiRoutes, ScaleListShowsSettingsAsStored) {
  // The texts "even" and "" are kept exactly as given. The list shows "even" in lower case and an
  // empty stop-bits text, where the default scales show "Even" and "1".
  serial_core::ManagedScale odd = api_test::connected_scale();
  odd.config = {4800, 9, serial_core::ParitySetting::from_text("even"),
                serial_core::StopBitsSetting::from_text("")};
  ApiEnv env({odd});
  const auto reply = env.exchange(request("GET", "/api/scales"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(
      reply->body,
      "[\n  {\n    \"baud_rate\": 4800,\n    \"data_bits\": 9,\n    \"parity\": \"even\",\n    \"port\": "
      "\"COM3\",\n    \"status\": \"connected\",\n    \"stop_bits\": \"\"\n  }\n]");
}

// The scan reply is the same as the unlocked one, so answering it does not depend on taking the
// state lock.
TEST(ApiRoutes, AScanRequestIsAnsweredWhileTheStateIsHeld) {
  ApiEnv env;
  auto held = env.manager->lock_state_for_api("test holds the state");
  ASSERT_TRUE(held);
  const auto reply = env.exchange(request("POST", "/api/discovery/scan"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\n  \"message\": \"Scan started\",\n  \"status\": \"scanning\"\n}");
}

TEST(ApiRoutes, OnlyLoopbackHostsAreServed) {
  ApiEnv env;
  // Builds a GET request with the given Host lines and HTTP version. Connection: close is always
  // added so each exchange ends after one reply.
  const auto get = [](const std::string& host_lines, const std::string& url = "/api/scales",
                      const std::string& version = "HTTP/1.1") {
    return "GET " + url + " " + version + "\r\n" + host_lines + "Connection: close\r\n\r\n";
  };
  const struct {
    std::string name;
    std::string raw;
    int status;
    std::string body;  // empty: not checked
  } cases[] = {
      {"127.0.0.1", get("Host: 127.0.0.1\r\n"), 200, ""},
      {"127.0.0.1 with port", get("Host: 127.0.0.1:8080\r\n"), 200, ""},
      {"localhost", get("Host: localhost\r\n"), 200, ""},
      {"localhost with port", get("Host: localhost:8080\r\n"), 200, ""},
      {"localhost upper case", get("Host: LOCALHOST:8080\r\n"), 200, ""},
      {"no Host (HTTP/1.0)", get("", "/api/scales", "HTTP/1.0"), 200, ""},
      {"rebound name", get("Host: attacker.example\r\n"), 403, R"({"error":"Forbidden host"})"},
      {"rebound name with port", get("Host: attacker.example:8080\r\n"), 403, ""},
      {"loopback name as prefix", get("Host: localhost.attacker.example\r\n"), 403, ""},
      {"other loopback address", get("Host: 127.0.0.2\r\n"), 403, ""},
      {"empty port", get("Host: localhost:\r\n"), 403, ""},
      {"port that is not a number", get("Host: 127.0.0.1:80x\r\n"), 403, ""},
      {"empty Host", get("Host: \r\n"), 403, ""},
      {"checked before the stream paths", get("Host: attacker.example\r\n", "/events/weight"), 403, ""},
      {"checked before OPTIONS", "OPTIONS / HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n",
       403, ""},
      {"two Host headers", get("Host: 127.0.0.1\r\nHost: attacker.example\r\n"), 400, ""},
  };
  // The refusals, both 403 and the 400 for two Host headers, must still carry the routed head, so
  // the Host check answers through the same header path as the routes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = env.exchange(c.raw);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    expect_routed_head(*reply);
    // Only the first refusal fixes its body, and that body is compact JSON; the other cases check
    // only the status and the head.
    if (!c.body.empty()) {
      EXPECT_EQ(reply->body, c.body);
    }
  }
}

// The log captures are scoped so that each block counts only its own lines.
TEST(ApiServerLife, StartStopLogAndABusyPortLeavesTheServiceWithoutAnApi) {
  ApiEnv env;
  {
    test_support::LogCapture log;
    // Calling start on a server that is already running logs nothing and leaves the first binding
    // in place.
    env.api->start(env.manager, env.config);  // already running: nothing
    EXPECT_EQ(log.size(), 0u);
  }
  // A second server on the port the first one holds.
  auto config = std::make_shared<serial_core::Config>(*env.config);
  config->api_port = env.port();
  api_server::ApiServer second;
  {
    test_support::LogCapture log;
    second.stop();  // never started: says nothing
    // A bind failure is logged as one error line: a fixed prefix with the port number, then a
    // colon and a reason that is not checked.
    second.start(env.manager, config);
    const auto errors = log.messages(test_support::LogCapture::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(
        errors[0].starts_with("API server failed to start on port " + std::to_string(env.port()) + ": "))
        << errors[0];
    // bound_port stays empty after a failed start, so callers can tell the service is running
    // without an API.
    EXPECT_FALSE(second.bound_port());
    second.stop();
    // A stop after a failed start adds no line, leaving the single error line as the only entry.
    EXPECT_EQ(log.size(), 1u);
  }
  {
    test_support::LogCapture log;
    // A stop on a running server logs exactly one info line and nothing at error level.
    env.api->stop();
    EXPECT_EQ(log.messages(test_support::LogCapture::Level::Info),
              (std::vector<std::string>{"API server stopping..."}));
    // The exchange fails outright, with no reply at all, because nothing is listening any more.
    EXPECT_FALSE(env.exchange(request("GET", "/api/scales")));
  }
  // A start after a stop binds anew.
  test_support::LogCapture log;
  // The configured api_port is 0, as the service status above also shows, so the start log says
  // "localhost:0" and not the port actually bound.
  env.api->start(env.manager, env.config);
  const auto port = env.api->bound_port();
  ASSERT_TRUE(port);
  EXPECT_TRUE(log.has(test_support::LogCapture::Level::Info, "API server started on localhost:0"));
  // The request goes to the port just reported by bound_port, since the restart may bind a
  // different port.
  const auto reply = test_support::http_exchange(*port, request("GET", "/api/scales"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// Each byte becomes two upper-case hex digits and a space, including after the last byte. The
// printable form keeps bytes 0x20 through 0x7E and turns every other byte into a dot. For example,
// 0x1F becomes '.', 0x20 becomes ' ' and 0x7F becomes '.'.
TEST(ScaleRouteForms, HexPrintableAndLinkRules) {
  const struct {
    std::string bytes;
    std::string hex;
    std::string printable;
  } forms[] = {
      {"", "", ""},
      {"A\r", "41 0D ", "A."},
      {"0.5\r\n", "30 2E 35 0D 0A ", "0.5.."},
      {std::string("\x00\x1f\x20\x7e\x7f\x80\xff", 7), "00 1F 20 7E 7F 80 FF ", ".. ~..."},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.hex);
    EXPECT_EQ(api_server::hex_dump_spaced(f.bytes), f.hex);
    EXPECT_EQ(api_server::printable_ascii(f.bytes), f.printable);
  }
  const struct {
    std::string status;
    std::int64_t age;
    std::uint32_t hard;
    std::string link;
  } links[] = {
      {"connected", 4999, 0, "ok"},  {"connected", 5000, 0, "ok"},    {"connected", 5001, 0, "degraded"},
      {"connected", -3000, 0, "ok"}, {"connected", 0, 1, "degraded"}, {"disconnected", 0, 0, "down"},
      {"Connected", 0, 0, "down"},
  };
  // The link is "ok" only for the exact status text "connected" with an age of at most 5000 ms and
  // no hard errors. The edge is inclusive: 5000 gives "ok", 5001 gives "degraded". A negative age
  // counts as fresh, any hard error gives "degraded", and "Connected" with a capital letter gives
  // "down".
  for (const auto& l : links) {
    SCOPED_TRACE(l.status + " " + std::to_string(l.age) + " " + std::to_string(l.hard));
    EXPECT_EQ(api_server::link_state(l.status, l.age, l.hard), l.link);
  }
}

// A future stamp is reported as an age of 0, and 5001 ms is the first stale age. An empty reading
// unit still comes out as "kg".
TEST(ScaleRouteForms, WeightObjectAgesAroundTheStaleEdge) {
  auto scale = api_test::connected_scale();
  scale.last_reading.unit = "";
  const auto now = api_test::fixed_now();
  const struct {
    std::chrono::milliseconds age;
    std::uint32_t hard;
    std::int64_t age_ms;
    bool stale;
    std::string link;
  } cases[] = {
      {4999ms, 0, 4999, false, "ok"},
      {5001ms, 0, 5001, true, "degraded"},
      {-3000ms, 0, 0, false, "ok"},  // a stamp in the future after a clock change
      {10ms, 1, 10, false, "degraded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_ms);
    // The stamp is set relative to the fixed clock, so the age seen by weight_object is exact to
    // the millisecond.
    scale.weight_timestamp = now - c.age;
    scale.consecutive_hard_errors = c.hard;
    const auto object = api_server::weight_object(scale, "COM3", now);
    EXPECT_EQ(object["age_ms"], c.age_ms);
    EXPECT_EQ(object["stale"], c.stale);
    EXPECT_EQ(object["link"], c.link);
    EXPECT_EQ(object["unit"], "kg");
  }
}

// A port must be "COM" in upper case followed by one or more digits, with nothing else between the
// prefix and the suffix. Leading zeros are allowed. A 100,000-digit run ending in "x" is still
// rejected rather than accepted for its length.
TEST(RouteHelpers, ComPathsAndSynthCounts) {
  const struct {
    std::string url;
    std::optional<std::string> port;
  } paths[] = {
      {"/api/scales/COM3/weight", "COM3"},
      {"/api/scales/COM12/weight", "COM12"},
      {"/api/scales/COM0000000000000000000001/weight", "COM0000000000000000000001"},
      {"/api/scales/COM/weight", std::nullopt},
      {"/api/scales/com3/weight", std::nullopt},
      {"/api/scales/COM+3/weight", std::nullopt},
      {"/api/scales/COM3/weightx", std::nullopt},
      {"/api/scales/COM3/x/weight", std::nullopt},
      {"/api/scales//weight", std::nullopt},
      {"/api/scales/weight", std::nullopt},
      {"/api/scales/COM3" + std::string(100000, '1') + "x/weight", std::nullopt},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.url.substr(0, 60));
    EXPECT_EQ(api_server::match_com_path(p.url, "/api/scales/", "/weight"), p.port);
  }
  // Only ids that begin with "auto.synth." including the dot are counted; the bare "auto.synth" is
  // not. Here that gives 2 of the 4 scales.
  std::vector<serial_core::ManagedScale> scales(4);
  scales[0].driver_id = "auto.synth.";
  scales[1].driver_id = "auto.synth";
  scales[2].driver_id = "auto.synth.x";
  scales[3].driver_id = "cas.legacy";
  EXPECT_EQ(api_server::count_synth_drivers(scales), 2u);
  test_support::TempDir dir;
  // A folder that does not exist counts as 0 pending files.
  EXPECT_EQ(api_server::count_pending_synth_files(dir.file("missing")), 0u);
  // An empty folder text is the working directory, where the discovery bridge then writes.
  test_support::write_file(dir.path() / "_synth_a.json", "{}");
  // The working directory is restored before the check, so a failed expectation does not leave
  // later tests running in the temporary folder.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::size_t in_working_directory = api_server::count_pending_synth_files("");
  std::filesystem::current_path(previous);
  EXPECT_EQ(in_working_directory, 1u);
}

}  // namespace
