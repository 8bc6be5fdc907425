// The wizard's plain routes as functions: the start request's refusals and limits, the stop
// route, session paths, and the worker's text helpers.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api_server/balanzas.hpp"
#include "api_server/probe_worker.hpp"
#include "api_server/scale_routes.hpp"
#include "common/log_capture.hpp"
#include "common/manager_options.hpp"
#include "common/temp_dir.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"

namespace api_server {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::TempDir;
using Level = LogCapture::Level;

// The exact error body: one key, two-space indent, and the message escaped as a JSON string.
std::string error_body(const std::string& message) {
  return "{\n  \"error\": " + nlohmann::json(message).dump() + "\n}";
}

// `levels` opening brackets then as many closing ones, e.g. 3 gives `[[[]]]`, three levels of
// nesting.
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// The manager holds two scales: COM5 connected, which blocks detection, and COM6 disconnected,
// which does not.
class DetectionRoutesTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so `dir` and `config` exist before `manager` uses
  // them. Moving `manager` above them would break this.
  DetectionRoutesTest() : manager(config, options()) {
    // The scales are inserted while the state is locked. The lock ends with the constructor's
    // scope, before any test runs.
    auto state = manager.lock_state_for_api("unused");
    serial_core::ManagedScale connected;
    connected.port = "COM5";
    connected.status = "connected";
    serial_core::ManagedScale lost;
    lost.port = "COM6";
    lost.status = "disconnected";
    (*state)->scales.emplace("COM5", connected);
    (*state)->scales.emplace("COM6", lost);
  }

  serial_core::ScaleManagerOptions options() { return test_support::manager_options_in(dir); }

  // Every request writes its audit trail to one file inside the temp folder.
  StartDetection start(const std::optional<std::string>& body) {
    return handle_start_detection(body, manager, sessions, dir.file("audit.jsonl"));
  }

  TempDir dir;
  serial_core::Config config;
  serial_core::ScaleManager manager;
  SessionStore sessions;
};

TEST_F(DetectionRoutesTest, StartRequestsThatAreRefused) {
  // The outer object plus 64 array levels makes 65, one past the limit.
  const std::string too_deep = R"({"port": "COM3", "x": )" + nested(64) + "}";  // 65 levels with the object
  const struct {
    const char* name;
    std::optional<std::string> body;
    std::uint16_t status;
    std::string message;  // exact text, or the prefix when it ends in "..."
  } cases[] = {
      {"no body", std::nullopt, 400, "Request body required: {port, timeout_ms?}"},
      {"empty body", "", 400, "Request body required: {port, timeout_ms?}"},
      {"form text", "port=COM3", 400, "Invalid JSON: ..."},
      {"cut short", R"({"port": "COM3")", 400, "Invalid JSON: ..."},
      {"byte-order mark", "\xEF\xBB\xBF{\"port\": \"COM3\"}", 400, "Invalid JSON: ..."},
      {"NUL after the object", std::string("{\"port\": \"COM3\"}\0{}", 19), 400, "Invalid JSON: ..."},
      {"too deep", too_deep, 400, "Invalid JSON: nesting deeper than 64 levels"},
      {"bare deep array", nested(100000), 400, "Invalid JSON: nesting deeper than 64 levels"},
      {"not an object", R"(["COM3"])", 400, "Field `port` is required (string, non-empty)"},
      {"port missing", R"({"timeout_ms": 5})", 400, "Field `port` is required (string, non-empty)"},
      {"port a number", R"({"port": 3})", 400, "Field `port` is required (string, non-empty)"},
      {"port empty", R"({"port": ""})", 400, "Field `port` is required (string, non-empty)"},
      {"port null", R"({"port": null})", 400, "Field `port` is required (string, non-empty)"},
      {"pipe", R"({"port": "\\\\.\\pipe\\x"})", 400, "Invalid port name"},
      {"device path", R"({"port": "\\\\.\\COM3"})", 400, "Invalid port name"},
      {"posix path", R"({"port": "/dev/ttyS0"})", 400, "Invalid port name"},
      {"relative path", R"({"port": "COM3/../x"})", 400, "Invalid port name"},
      {"COM0", R"({"port": "COM0"})", 400, "Invalid port name"},
      {"leading zero", R"({"port": "COM05"})", 400, "Invalid port name"},
      {"four digits", R"({"port": "COM1000"})", 400, "Invalid port name"},
      {"no digits", R"({"port": "COM"})", 400, "Invalid port name"},
      {"trailing space", R"({"port": "COM3 "})", 400, "Invalid port name"},
      {"sign", R"({"port": "COM+3"})", 400, "Invalid port name"},
      {"other device", R"({"port": "LPT1"})", 400, "Invalid port name"},
      {"non-ASCII digit", "{\"port\": \"COM\xD9\xA3\"}", 400, "Invalid port name"},
      {"connected scale", R"({"port": "COM5"})", 409, "Port COM5 is already in use by a connected scale"},
      {"connected scale, lower case", R"({"port": "com5"})", 409,
       "Port COM5 is already in use by a connected scale"},
  };
  // A message ending in "..." is a prefix, and the real message must be longer: the parser's
  // detail follows. Any other message must match the whole body exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StartDetection got = start(c.body);
    EXPECT_EQ(got.response.status, c.status);
    EXPECT_TRUE(got.response.headers.empty());
    EXPECT_FALSE(got.job.has_value());
    const auto body = nlohmann::json::parse(got.response.body);
    const std::string message = body.at("error").get<std::string>();
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << message;
      EXPECT_GT(message.size(), c.message.size());
    } else {
      EXPECT_EQ(got.response.body, error_body(c.message));
    }
  }
  // No refused request may leave a session behind.
  EXPECT_EQ(sessions.size(), 0u);
}

// An accepted port is `COM` plus one to three ASCII digits with no leading zero, in any case, and
// is answered upper-case. `timeout_ms` is used only as a positive whole number in range. Zero
// becomes 1 ms, and negative, fractional, text or out-of-range values fall back to 600 s. Object
// plus 63 arrays is 64 levels, exactly the limit.
TEST_F(DetectionRoutesTest, StartRequestsThatOpenASession) {
  const struct {
    const char* name;
    std::string body;
    std::string port;
    std::chrono::nanoseconds max_duration;
  } cases[] = {
      {"plain", R"({"port": "COM3"})", "COM3", 600s},
      {"lower case is normalised", R"({"port": "com7"})", "COM7", 600s},
      {"disconnected scale's port", R"({"port": "COM6"})", "COM6", 600s},
      {"three digits", R"({"port": "COM256", "timeout_ms": 2000})", "COM256", 2s},
      {"zero", R"({"port": "COM11", "timeout_ms": 0})", "COM11", 1ms},
      {"negative", R"({"port": "COM12", "timeout_ms": -5})", "COM12", 600s},
      {"fraction", R"({"port": "COM13", "timeout_ms": 1.5})", "COM13", 600s},
      {"text", R"({"port": "COM14", "timeout_ms": "5"})", "COM14", 600s},
      {"largest unsigned", R"({"port": "COM15", "timeout_ms": 18446744073709551615})", "COM15", 600s},
      {"past the signed range", R"({"port": "COM16", "timeout_ms": 9223372036854775808})", "COM16", 600s},
      {"huge float", R"({"port": "COM17", "timeout_ms": 1e300})", "COM17", 600s},
      {"64 levels", R"({"port": "COM18", "x": )" + nested(63) + "}", "COM18", 600s},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StartDetection got = start(c.body);
    ASSERT_EQ(got.response.status, 201) << got.response.body;
    ASSERT_TRUE(got.job.has_value());
    const auto body = nlohmann::json::parse(got.response.body);
    const std::string id = session_id_text(got.job->session->id());
    EXPECT_EQ(body.at("port"), c.port);
    EXPECT_EQ(body.at("session_id"), id);
    EXPECT_EQ(body.at("status"), "Active");
    EXPECT_EQ(body.at("started_at").get<std::string>().size(), 20u);
    // The body starts with `port`: keys come out sorted and indented.
    EXPECT_EQ(got.response.body.find("{\n  \"port\": "), 0u);  // pretty, keys sorted
    EXPECT_EQ(got.job->port, c.port);
    EXPECT_EQ(got.job->audit_path, dir.file("audit.jsonl"));
    EXPECT_EQ(got.job->session->port(), c.port);
    EXPECT_EQ(got.job->session->max_duration(), c.max_duration);
    EXPECT_TRUE(log.has(Level::Info,
                        "POST /api/balanzas/detect \xE2\x80\x94 session " + id + " opened on " + c.port));
    // Each case's session is stopped, so the twelve cases never reach the limit of eight active
    // sessions.
    SessionStore(sessions).stop(got.job->session->id());  // keep below the limit of Active sessions
  }
}

TEST_F(DetectionRoutesTest, ActiveSessionsAreBoundedPerPortAndInTotal) {
  std::vector<SessionId> ids;
  for (int port = 1; port <= 8; ++port) {
    // Builds COM10, COM20 and so on up to COM80, eight distinct ports.
    const StartDetection got = start(R"({"port": "COM)" + std::to_string(port) + "0\"}");
    ASSERT_EQ(got.response.status, 201);
    ids.push_back(got.job->session->id());
  }
  // Lower case is normalised first, so it collides with the active COM10.
  const StartDetection same_port = start(R"({"port": "com10"})");
  EXPECT_EQ(same_port.response.status, 409);
  EXPECT_EQ(same_port.response.body,
            error_body("Port COM10 is already being probed by another detection session"));
  const StartDetection ninth = start(R"({"port": "COM90"})");
  EXPECT_EQ(ninth.response.status, 429);
  EXPECT_EQ(ninth.response.body, error_body("Too many active detection sessions (max 8)"));
  EXPECT_FALSE(ninth.job.has_value());
  EXPECT_EQ(sessions.size(), 8u);

  // A finished session frees its port and its place.
  EXPECT_EQ(handle_stop_detection(sessions, ids[0]).status, 200);
  EXPECT_EQ(start(R"({"port": "COM10"})").response.status, 201);
  // Refilling COM10 brings the count back to eight, so the next one is refused again.
  EXPECT_EQ(start(R"({"port": "COM90"})").response.status, 429);
}

// A second stop of the same session is still a 200 answer, with `was_active` false. Each stop logs
// one info line.
TEST_F(DetectionRoutesTest, StopAnswersWithTheStateAfterTheStop) {
  const StartDetection started = start(R"({"port": "COM3"})");
  ASSERT_TRUE(started.job.has_value());
  const std::string id = session_id_text(started.job->session->id());
  LogCapture log;

  const ApiResponse first = handle_stop_detection(sessions, started.job->session->id());
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.headers.empty());
  EXPECT_EQ(first.body, "{\n  \"port\": \"COM3\",\n  \"session_id\": \"" + id +
                            "\",\n  \"status\": \"Stopped\",\n  \"was_active\": true\n}");
  const ApiResponse second = handle_stop_detection(sessions, started.job->session->id());
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(nlohmann::json::parse(second.body).at("was_active"), false);
  EXPECT_EQ(nlohmann::json::parse(second.body).at("status"), "Stopped");
  EXPECT_EQ(
      log.messages(Level::Info),
      (std::vector<std::string>{
          "POST /api/balanzas/detect/" + id + "/stop \xE2\x80\x94 was_active=true now status=Stopped",
          "POST /api/balanzas/detect/" + id + "/stop \xE2\x80\x94 was_active=false now status=Stopped"}));

  // Found by its upper-case form too; answered in lower case.
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The id in the path may be upper-case, yet the answer gives the stored lower-case form.
  const auto parsed = parse_session_path("/api/balanzas/detect/" + upper + "/stop", "stop");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(nlohmann::json::parse(handle_stop_detection(sessions, *parsed).body).at("session_id"), id);

  // A well-formed id the store never issued yields 404 with the id echoed.
  const SessionId unknown =
      *parse_session_path("/api/balanzas/detect/00000000-0000-4000-8000-000000000000/stop", "stop");
  const ApiResponse missing = handle_stop_detection(sessions, unknown);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error_body("Unknown session 00000000-0000-4000-8000-000000000000"));
}

// Paths must match exactly: the exact prefix in lower case, 32 hex digits in 8-4-4-4-12 groups in
// either case, and then the given suffix with no trailing slash, query, braces or extra digits.
TEST(DetectionRoutes, SessionPaths) {
  const std::string id = "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
  const struct {
    std::string path;
    std::string suffix;
    bool found;
  } cases[] = {
      {"/api/balanzas/detect/" + id + "/stop", "stop", true},
      {"/api/balanzas/detect/" + id + "/stream", "stream", true},
      {"/api/balanzas/detect/6F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B/live", "live", true},
      {"/api/balanzas/detect/" + id + "/stop", "stream", false},
      {"/api/balanzas/detect/" + id + "/stop/", "stop", false},
      {"/api/balanzas/detect/" + id + "/stop?x=1", "stop", false},
      {"/api/balanzas/detect/" + id, "stop", false},
      {"/api/balanzas/detect/" + id.substr(1) + "/stop", "stop", false},
      {"/api/balanzas/detect/{" + id.substr(2) + "}/stop", "stop", false},
      {"/api/balanzas/detect/6f1e2d3c4b5a49788a6b5c4d3e2f1a0b1234/stop", "stop", false},
      {"/api/balanzas/detect/6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0g/stop", "stop", false},
      {"/api/balanzas/DETECT/" + id + "/stop", "stop", false},
      {"/api/balanzas/detect//stop", "stop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = parse_session_path(c.path, c.suffix);
    ASSERT_EQ(got.has_value(), c.found);
    if (got) {
      EXPECT_EQ(session_id_text(*got), id);
    }
  }
}

TEST(ProbeText, CaptureFormsAndGenericScore) {
  const std::string printable300(300, 'A');
  // Each byte becomes two upper-case hex digits.
  EXPECT_EQ(hex_byte_list(std::string("\x00\x0a\xff", 3)), (std::vector<std::string>{"00", "0A", "FF"}));
  // Bytes outside space to tilde, including 0x7F and high bytes, print as a dot.
  EXPECT_EQ(printable_ascii(std::string("a\x00~\x7f \x1f\xc3", 7)), "a.~. ..");

  std::string ohaus_like;
  // Twenty short lines of digits score the full 100.
  for (int i = 0; i < 20; ++i) ohaus_like += "123\n";
  const struct {
    const char* name;
    std::string capture;
    int confidence;
  } cases[] = {
      {"empty", "", 0},
      {"123 and a line feed twenty times", ohaus_like, 100},
      {"ab and a line feed three times", "ab\nab\nab\n", 53},
      {"two line feeds only", "12\n12\n", 0},
      {"mostly unprintable", std::string(10, '\x80') + "1\n2\n3\n", 0},
      {"exactly 0.7 printable", std::string(3, '\x01') + "1\n2\n3\na", 68},
      {"printable, no digits", printable300 + "\n\n\n", 53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fewer than three line feeds scores 0. In the 0.7 case, seven of ten bytes count, and that
    // boundary still scores.
    EXPECT_EQ(generic_capture_confidence(c.capture), c.confidence);
  }
  EXPECT_EQ(combination_text({9600, 8, serial_core::Parity::None, serial_core::StopBits::One}), "9600 8N1");
  EXPECT_EQ(combination_text({300, 7, serial_core::Parity::Even, serial_core::StopBits::Two}), "300 7E2");
  // A parity read from empty text prints as N, like `Parity::None`.
  EXPECT_EQ(
      combination_text({1200, 8, serial_core::ParitySetting::from_text(""), serial_core::StopBits::One}),
      "1200 8N1");
}

}  // namespace
}  // namespace api_server
