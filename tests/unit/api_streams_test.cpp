// The API's event streams over real loopback HTTP: the stream limit with its replies, the
// weight and health frames, and a stop that ends every stream; the POST body rules.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api_server/api_server.hpp"
#include "api_server/http_server.hpp"
#include "api_server/probe_session.hpp"
#include "api_test_env.hpp"
#include "common/http_client.hpp"

namespace {

using api_test::ApiEnv;
using api_test::request;
using test_support::HttpClient;
using namespace std::chrono_literals;

// Generous: a loaded machine answers long before this.
constexpr auto kPatience = 60s;

// Opens a stream and reads its head.
std::unique_ptr<HttpClient> open_stream(std::uint16_t port, const std::string& url) {
  auto client = std::make_unique<HttpClient>(port);
  EXPECT_TRUE(client->send("GET " + url + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  return client;
}

// The data line of the next frame of `event`.
std::optional<std::string> next_data(HttpClient& client, const std::string& event) {
  const auto frame = client.read_until("\n\n");
  if (!frame) return std::nullopt;
  const std::string head = "event: " + event + "\ndata: ";
  const auto at = frame->rfind(head);
  if (at == std::string::npos) return std::nullopt;
  return frame->substr(at + head.size(), frame->size() - at - head.size() - 2);
}

TEST(ApiStreams, WeightStreamsSendTheScaleEveryTick) {
  ApiEnv env;
  const std::string com3 =
      R"({"age_ms":1000,"link":"ok","overload":false,"port":"COM3","stable":true,"stale":false,)"
      R"("status":"connected","timestamp":"2026-12-14T09:05:06Z","unit":"kg","weight":12.34})";
  const struct {
    std::string url;
    std::string data;
  } cases[] = {
      {"/events/weight", com3},  // the first connected scale
      {"/events/scales/COM3/weight", com3},
      {"/events/scales/COM7/weight",
       R"({"age_ms":10000,"link":"down","overload":true,"port":"COM7","stable":false,"stale":true,)"
       R"("status":"disconnected","timestamp":"2026-12-14T09:04:57Z","unit":"kg","weight":null})"},
      {"/events/scales/COM9/weight", R"({"port":"COM9","status":"not_found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = open_stream(env.port(), c.url);
    const auto head = client->read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header_names().at(0), "Content-Type");
    EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->header("Cache-Control"), "no-cache");
    EXPECT_EQ(head->header("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(head->header("Content-Length"));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(next_data(*client, "weight"), c.data);
  }
}

TEST(ApiStreams, WeightStreamWithoutAConnectedScaleSaysSo) {
  ApiEnv env({api_test::disconnected_scale()});
  auto client = open_stream(env.port(), "/events/weight");
  ASSERT_TRUE(client->read_head());
  EXPECT_EQ(next_data(*client, "weight"), R"({"status":"no_scale"})");
  EXPECT_EQ(next_data(*client, "weight"), R"({"status":"no_scale"})");
}

TEST(ApiStreams, HealthStreamSendsTheReportAsCompactJson) {
  ApiEnv env;
  auto client = open_stream(env.port(), "/events/health");
  const auto head = client->read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  const auto data = next_data(*client, "health");
  ASSERT_TRUE(data);
  const auto report = nlohmann::ordered_json::parse(*data);
  EXPECT_EQ(report.dump(), *data);  // compact, in declared order
  EXPECT_EQ(report.begin().key(), "status");
  EXPECT_EQ(report["api_version"], "2.2.0.0");
}

TEST(ApiStreams, TheEleventhStreamIsRefusedUntilOneCloses) {
  ApiEnv env;
  std::vector<std::unique_ptr<HttpClient>> streams;
  for (int i = 0; i < 10; ++i) {
    streams.push_back(open_stream(env.port(), i % 2 == 0 ? "/events/weight" : "/events/health"));
    const auto head = streams.back()->read_head();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200);
  }
  for (const std::string url : {"/events/weight", "/events/health", "/events/scales/COM3/weight"}) {
    SCOPED_TRACE(url);
    const auto refused = env.exchange(request("GET", url));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->body, R"({"error":"Too many SSE connections","max":10})");
    const auto names = refused->header_names();
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"Content-Type", "Access-Control-Allow-Origin",
                                        "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"}));
    EXPECT_EQ(refused->header("Content-Type"), "application/json");
  }
  // Routed requests are still served while the table is full.
  const auto routed = env.exchange(request("GET", "/api/scales"));
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->status, 200);

  // A closed client frees its place at its stream's next write.
  streams.front()->close();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  bool accepted = false;
  while (!accepted && std::chrono::steady_clock::now() < deadline) {
    auto next = open_stream(env.port(), "/events/weight");
    const auto head = next->read_head();
    ASSERT_TRUE(head);
    accepted = head->status == 200;
    if (!accepted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(accepted);
}

// A detection session's "live" path follows the session's port; an unknown session is
// answered 404 before the stream limit is looked at, while "stream" paths meet the limit.
TEST(ApiStreams, SessionPathsAndTheStreamLimit) {
  const std::string unknown = "123e4567-e89b-42d3-a456-426614174000";
  if (!api_server::parse_session_path("/api/balanzas/detect/" + unknown + "/live", "live")) {
    GTEST_SKIP() << "the detection wizard's session paths (parse_session_path) are not built yet";
  }
  ApiEnv env;
  api_server::SessionStore sessions = env.api->sessions();  // a handle on the server's store
  const auto session = sessions.create("COM3", 60s);
  const std::string live = "/api/balanzas/detect/" + api_server::session_id_text(session->id()) + "/live";
  auto follower = open_stream(env.port(), live);
  ASSERT_TRUE(follower->read_head());
  const auto data = next_data(*follower, "weight");
  ASSERT_TRUE(data);
  EXPECT_EQ(nlohmann::json::parse(*data)["port"], "COM3");

  std::vector<std::unique_ptr<HttpClient>> streams;
  for (int i = 0; i < 9; ++i) {
    streams.push_back(open_stream(env.port(), "/events/weight"));
    ASSERT_TRUE(streams.back()->read_head());
  }
  const struct {
    std::string url;
    int status;
    std::string body;
  } cases[] = {
      {"/api/balanzas/detect/" + unknown + "/live", 404, R"({"error":"Unknown session"})"},
      {"/api/balanzas/detect/" + unknown + "/stream", 429,
       R"({"error":"Too many SSE connections","max":10})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto reply = env.exchange(request("GET", c.url));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    // These keep the server's plain-text type, with the cross-origin pairs after it.
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=UTF-8");
    const auto names = reply->header_names();
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"Content-Type", "Access-Control-Allow-Origin",
                                        "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"}));
  }
}

TEST(ApiStreams, StopEndsEveryStreamAndWaitsForItsThread) {
  ApiEnv env;
  std::vector<std::unique_ptr<HttpClient>> streams;
  for (const std::string url : {"/events/weight", "/events/health", "/events/scales/COM9/weight"}) {
    streams.push_back(open_stream(env.port(), url));
    ASSERT_TRUE(streams.back()->read_head());
  }
  // A client that never reads does not hold the stop up either.
  auto silent = std::make_unique<HttpClient>(env.port());
  ASSERT_TRUE(silent->send("GET /events/weight HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(next_data(*streams[0], "weight"));
  const std::weak_ptr<serial_core::ScaleManager> weak = env.manager;
  env.api->stop();
  for (auto& stream : streams) EXPECT_TRUE(stream->wait_closed());
  // The stream threads have let go of the manager: only the test's own handle is left.
  EXPECT_EQ(weak.use_count(), 1);
}

// The body rules of the request loop, on a plain server so that the body is seen as the
// dispatcher would see it.
TEST(ApiRequestLoop, PostBodiesAreCutAt64KiBAndEmptyWhenNotUtf8) {
  auto addresses = api_server::resolve_socket_addresses("127.0.0.1:0");
  ASSERT_TRUE(addresses.ok());
  auto created = api_server::HttpServer::create(addresses.value());
  ASSERT_TRUE(created.ok());
  auto server = created.value();
  const auto port = server->local_addresses().at(0).port;
  const struct {
    std::string name;
    std::string sent;
    std::string seen;
  } cases[] = {
      {"small", R"({"port":"COM3"})", R"({"port":"COM3"})"},
      {"empty", "", ""},
      {"70,000 bytes", std::string(70000, 'a'), std::string(65536, 'a')},
      {"exactly 65,536 bytes", std::string(65536, 'b'), std::string(65536, 'b')},
      {"not UTF-8", "{\"port\":\"\xff\xfe\"}", ""},
      {"bad JSON is still text", "{not json", "{not json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port);
    ASSERT_TRUE(client.send(request("POST", "/api/balanzas/detect", "", c.sent)));
    std::optional<api_server::HttpRequest> received;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!received && std::chrono::steady_clock::now() < deadline) {
      auto r = server->receive(100ms);
      ASSERT_TRUE(r.ok());
      if (r.value()) received.emplace(std::move(*r.value()));
    }
    ASSERT_TRUE(received);
    EXPECT_EQ(api_server::read_post_body(*received), c.seen);
    received->respond(200, {}, "");
  }
}

}  // namespace
