// The API against careless or hostile clients over real loopback HTTP: clients that ask for a
// go-ahead and send nothing, and detection bodies that are not exactly one JSON value.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api_test_env.hpp"
#include "common/http_client.hpp"

namespace {

using api_test::ApiEnv;
using api_test::request;
using test_support::HttpClient;
using namespace std::chrono_literals;

TEST(ApiHostileClients, ExpectContinueHoldersDoNotDelayOtherClients) {
  ApiEnv env;
  // Each asks for a go-ahead on a POST route and then sends nothing: the server waits for
  // such a body up to 5 s per connection, but never on the request thread.
  std::vector<std::unique_ptr<HttpClient>> holders;
  for (const char* path : {"/api/balanzas/detect", "/api/discovery/scan", "/api/balanzas/detect"}) {
    holders.push_back(std::make_unique<HttpClient>(env.port()));
    ASSERT_TRUE(holders.back()->send(std::string("POST ") + path +
                                     " HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                                     "Content-Length: 20\r\n\r\n"));
  }
  const auto started = std::chrono::steady_clock::now();
  const auto health = env.exchange(request("GET", "/health"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Generous: one holder on the request thread would cost the whole 5 s body time-out.
  EXPECT_LT(took, 2500ms);

  // A holder that sends its body after all is answered as any other client.
  HttpClient& late = *holders.front();
  ASSERT_TRUE(late.read_head());  // "100 Continue"
  ASSERT_TRUE(late.send(R"({"port":"COM03"}    )"));
  const auto reply = late.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "{\n  \"error\": \"Invalid port name\"\n}");
}

TEST(ApiHostileClients, DetectionBodiesMustBeExactlyOneJsonValue) {
  ApiEnv env;
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"byte-order mark in front", "\xEF\xBB\xBF{\"port\":\"COM41\"}"},
      {"NUL and a second object after it", std::string("{\"port\":\"COM41\"}\0{\"port\":\"COM42\"}", 33)},
      {"NUL at the end", std::string("{\"port\":\"COM41\"}\0", 17)},
      {"NUL after white space", std::string("{\"port\":\"COM41\"} \n\0", 19)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = env.exchange(request("POST", "/api/balanzas/detect", "", c.body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    const auto body = nlohmann::json::parse(reply->body);
    EXPECT_TRUE(body.at("error").get<std::string>().starts_with("Invalid JSON: ")) << reply->body;
  }
  EXPECT_EQ(env.api->sessions().size(), 0u);
}

}  // namespace
