// The HTTP server over real loopback connections: round trips, keep-alive, HTTP/1.0,
// 100-continue, wake and time-out, upgrades, bad requests, binding and shut-down.
#include "api_server/http_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "common/http_client.hpp"

namespace {

using api_server::HttpHeaders;
using api_server::HttpRequest;
using api_server::HttpServer;
using test_support::HttpClient;
using test_support::HttpReply;
using namespace std::chrono_literals;

// Generous bound for waiting on an event that should happen at once.
constexpr auto kEventWait = 60s;

// Waits on clients so long that only the server's own doing can end them within a test.
api_server::HttpLimits patient_limits() {
  api_server::HttpLimits limits;
  limits.head_timeout = std::chrono::hours(1);
  limits.body_timeout = std::chrono::hours(1);
  limits.write_timeout = std::chrono::hours(1);
  return limits;
}

// Binds port 0 on loopback so the system picks a free port; callers learn the real one through
// local_addresses. On failure the EXPECTs mark the test failed and nullptr is returned, which
// use_server's ASSERT then stops on.
std::shared_ptr<HttpServer> make_server(const api_server::HttpLimits& limits = patient_limits()) {
  auto addresses = api_server::resolve_socket_addresses("127.0.0.1:0");
  EXPECT_TRUE(addresses.ok()) << addresses.error().message;
  auto server = HttpServer::create(addresses.value(), limits);
  EXPECT_TRUE(server.ok()) << server.error().message;
  return server.ok() ? server.value() : nullptr;
}

/// A server with a request loop on a thread of its own that hands each request to the
/// test's handler, the way the API's loop does.
class HttpServerTest : public ::testing::Test {
 protected:
  using Handler = std::function<void(HttpRequest)>;

  // Every test starts with a patient server; tests that need other limits reset server_ and call
  // use_server again before start_loop, so no loop thread ever holds the first server.
  void SetUp() override { use_server(make_server()); }

  // Clients connect to port_, so this must run before any HttpClient is made; at(0) throws if the
  // server reports no address.
  void use_server(std::shared_ptr<HttpServer> server) {
    server_ = std::move(server);
    ASSERT_TRUE(server_);
    port_ = server_->local_addresses().at(0).port;
  }

  // The loop thread is joined before server_ is released, so receive is never called on a
  // destroyed server.
  void TearDown() override {
    stop_loop();
    server_.reset();
  }

  // Receiving with a 100 ms bound means stop_ is checked at least that often, even without a wake.
  // A failed receive, as after close, ends the thread; an empty value (timed out or woken) just
  // loops. Each request is logged in seen_ under the mutex before the handler runs, so tests can
  // check which requests reached the loop and in what order. Call it at most once per server:
  // assigning to a joinable std::thread calls std::terminate.
  void start_loop(Handler handler) {
    loop_ = std::thread([this, handler = std::move(handler)] {
      while (!stop_) {
        auto received = server_->receive(100ms);
        if (!received.ok()) break;
        if (!received.value()) continue;
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(received.value()->method() + " " + received.value()->url());
        }
        handler(std::move(*received.value()));
      }
    });
  }

  // The wake makes a receive that is waiting return at once instead of after its 100 ms. Calling
  // this again, as TearDown does after a test already stopped the loop, only sets the flag and
  // wakes, since the joined thread is no longer joinable.
  void stop_loop() {
    stop_ = true;
    if (server_) server_->wake();
    if (loop_.joinable()) loop_.join();
  }

  // held_ is filled by handlers on the loop thread, so both it and seen_ are only touched under
  // mutex_.
  std::size_t held_count() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  /// Echoes what it was asked: method, URL and version as headers, the body (up to
  /// 65,536 bytes) as body; OPTIONS gets a bodiless 204.
  static void echo(HttpRequest request) {
    // Only POST bodies are read, capped at 65,536 bytes: a 70,000-byte body echoes X-Body-Size
    // 65536 and leaves the server 4,464 bytes to get past.
    std::string body;
    if (request.method() == "POST") body = request.read_body(65536).bytes;
    // The keep-alive test checks that this 204 reaches the client with its Content-Type but
    // without any Content-Length.
    if (request.method() == "OPTIONS") {
      request.respond(204, {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}},
                      "{}");
      return;
    }
    // version() is echoed as a number; an HTTP/1.0 request shows up as "10".
    request.respond(200,
                    {{"X-Method", request.method()},
                     {"X-Url", request.url()},
                     {"X-Version", std::to_string(request.version())},
                     {"X-Body-Size", std::to_string(body.size())}},
                    body);
  }

  std::shared_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::thread loop_;
  // Written by the test thread and read by the loop thread, hence atomic.
  std::atomic<bool> stop_{false};
  // Guards seen_ and held_, which the loop thread writes and the test thread reads.
  std::mutex mutex_;
  std::vector<std::string> seen_;
  // A held request keeps its connection busy, so the server cannot count it as idle when it needs
  // room.
  std::vector<HttpRequest> held_;  // requests a test keeps unanswered
};

// The query string must arrive undecoded, %20 included; the chunked case is decoded from its 3-
// and 2-byte chunks into the 5-byte body "abcde"; PATCH shows the method is passed through as
// given.
TEST_F(HttpServerTest, RoundTripsCarryMethodUrlHeadersAndBody) {
  start_loop(echo);
  struct Case {
    std::string raw;
    int status;
    std::string method;
    std::string url;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET /api/scales?port=COM3&x=%20 HTTP/1.1\r\nHost: a\r\n\r\n", 200, "GET",
       "/api/scales?port=COM3&x=%20", ""},
      {"POST /api/balanzas/detect HTTP/1.1\r\nHost: a\r\nContent-Length: 15\r\n\r\n{\"port\":\"COM3\"}", 200,
       "POST", "/api/balanzas/detect", "{\"port\":\"COM3\"}"},
      {"POST /chunked HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "POST", "/chunked", "abcde"},
      {"PATCH /odd HTTP/1.1\r\nHost: a\r\n\r\n", 200, "PATCH", "/odd", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto reply = test_support::http_exchange(port_, c.raw);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("X-Method"), c.method);
    EXPECT_EQ(reply->header("X-Url"), c.url);
    EXPECT_EQ(reply->body, c.body);
    // The echo answers with the body it read, so Content-Length must match the expected body size,
    // 0 for bodiless requests.
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(c.body.size()));
    const auto date = reply->header("Date").value_or("");  // e.g. "Mon, 14 Dec 2026 08:23:55 GMT"
    // 29 characters is the fixed width of an HTTP date; the day name takes three characters, so
    // the comma sits at index 3.
    EXPECT_EQ(date.size(), 29u) << date;
    EXPECT_EQ(date.substr(3, 2), ", ") << date;
    // The size guard keeps substr from starting past the end when the header is missing and
    // value_or gives an empty string.
    EXPECT_EQ(date.substr(date.size() < 4 ? 0 : date.size() - 4), " GMT") << date;
    EXPECT_EQ(reply->header("Server"), "ZeltoCOMService/2.2.0.0");
  }
}

TEST_F(HttpServerTest, HeadersReachTheLoopAsReceivedRepeatsIncluded) {
  // The loop refuses a request with two Host headers, so both must reach it, in order.
  std::promise<HttpHeaders> headers;
  // set_value can only be called once, so this handler is meant for a single request.
  start_loop([&](HttpRequest request) {
    headers.set_value(request.headers());
    request.respond(200, {}, "");
  });
  const auto reply =
      test_support::http_exchange(port_, "GET / HTTP/1.1\r\nHost: a\r\nX-Odd: 1\r\nhost: b\r\n\r\n");
  ASSERT_TRUE(reply);
  auto future = headers.get_future();
  ASSERT_EQ(future.wait_for(kEventWait), std::future_status::ready);
  // Every pair as sent; repeats of one name keep their order (the parser lists them together).
  const auto got = future.get();
  // Three pairs show that nothing was merged or dropped, not even the second, lowercase host.
  ASSERT_EQ(got.size(), 3u);
  HttpHeaders hosts;
  for (const auto& pair : got) {
    // Names are compared as sent because the server keeps each name's case; any case-insensitive
    // matching is left to whoever reads the headers.
    if (pair.first == "Host" || pair.first == "host") hosts.push_back(pair);
  }
  EXPECT_EQ(hosts, (HttpHeaders{{"Host", "a"}, {"host", "b"}}));
  EXPECT_NE(std::find(got.begin(), got.end(), std::pair<std::string, std::string>{"X-Odd", "1"}), got.end());
}

TEST_F(HttpServerTest, ContentTypeDefaultsToPlainTextAndAGivenOneTakesFirstPlace) {
  struct Case {
    std::string name;
    HttpHeaders headers;
    std::vector<std::string> first_names;  // the reply's first header names, in order
    std::string content_type;
  };
  // "last" shows that a Content-Type given anywhere is moved to the front and replaces the
  // default; in the third case the header whose value holds CR LF is left out entirely, so A is
  // missing from the names and no X-Evil line appears.
  const std::vector<Case> cases = {
      {"none", {{"A", "1"}, {"B", "2"}}, {"Content-Type", "A", "B"}, "text/plain; charset=UTF-8"},
      {"last", {{"A", "1"}, {"Content-Type", "application/json"}}, {"Content-Type", "A"}, "application/json"},
      {"injected line break is dropped",
       {{"A", "1\r\nX-Evil: 1"}, {"B", "2"}},
       {"Content-Type", "B"},
       "text/plain; charset=UTF-8"},
  };
  // The loop thread reads the index for the current case; the test only advances it after the
  // reply has been read, so each request is answered with its own case's headers.
  std::atomic<std::size_t> index{0};
  start_loop([&](HttpRequest request) { request.respond(429, cases.at(index.load()).headers, "{}"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = test_support::http_exchange(port_, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(reply);
    // The reason phrase is filled in by the server from the status code alone.
    EXPECT_EQ(reply->status_line, "HTTP/1.1 429 Too Many Requests");
    const auto names = reply->header_names();
    ASSERT_GE(names.size(), c.first_names.size());
    EXPECT_EQ(
        std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(c.first_names.size())),
        c.first_names);
    EXPECT_EQ(reply->header("Content-Type"), c.content_type);
    EXPECT_FALSE(reply->header("X-Evil"));
    ++index;
  }
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start_loop(echo);
  HttpClient client(port_);
  ASSERT_TRUE(client.connected());
  // A bodiless 204, a HEAD and a POST whose body the loop reads only in part must all
  // leave the connection ready for the next request.
  ASSERT_TRUE(client.send("OPTIONS /api/scales HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  EXPECT_FALSE(reply->header("Content-Length"));

  ASSERT_TRUE(client.send("HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  reply = client.read_reply(true);
  ASSERT_TRUE(reply);
  // The HEAD reply states Content-Length 0, the size the echo's empty body would have, and the
  // connection must still take the next request.
  EXPECT_EQ(reply->header("Content-Length"), "0");

  const std::string big(70000, 'b');
  ASSERT_TRUE(client.send("POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: 70000\r\n\r\n" + big));
  reply = client.read_reply();
  ASSERT_TRUE(reply);
  // The server must skip the 4,464 unread bytes, or they would be parsed as the start of the next
  // request.
  EXPECT_EQ(reply->header("X-Body-Size"), "65536");

  // Two requests in one write are answered in order.
  ASSERT_TRUE(client.send(
      "GET /after HTTP/1.1\r\nHost: a\r\n\r\nPOST /then HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"));
  // Both requests sit in one write; they must come back in sending order, the second with its
  // 2-byte body.
  reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("X-Url"), "/after");
  reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("X-Url"), "/then");
  EXPECT_EQ(reply->body, "ok");
  // The exact sequence shows that none of the skipped body bytes were taken for a request.
  EXPECT_EQ(seen(), (std::vector<std::string>{"OPTIONS /api/scales", "HEAD /x", "POST /big", "GET /after",
                                              "POST /then"}));
}

// Without a Connection header an HTTP/1.0 reply is followed by a close; with "Connection:
// keep-alive" the server says so in the reply and the same socket serves both /a and /b.
TEST_F(HttpServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  start_loop(echo);
  {
    HttpClient client(port_);
    ASSERT_TRUE(client.send("GET /one HTTP/1.0\r\n\r\n"));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("X-Version"), "10");
    EXPECT_EQ(reply->body, "");
    EXPECT_TRUE(client.wait_closed());
  }
  HttpClient client(port_);
  for (const char* url : {"/a", "/b"}) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(client.send(std::string("GET ") + url + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("X-Url"), url);
    EXPECT_EQ(reply->header("Connection"), "keep-alive");
  }
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  start_loop(echo);
  HttpClient client(port_);
  ASSERT_TRUE(
      client.send("POST /p HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The client must read the interim head before sending the body, or it would be mixed into the
  // final reply.
  const auto interim = client.read_head();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.send("hello"));
  const auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
}

// Each of the three clients gets its 100 Continue though the loop has seen nothing yet; /quick
// being the only request seen proves the server itself answered them and keeps waiting for their
// bodies.
TEST_F(HttpServerTest, ExpectContinueBodiesAreReadBeforeTheLoopSeesTheRequest) {
  // Clients that ask for a go-ahead and then send nothing must not hold the one request
  // thread: the event loop says "100 Continue" and waits for their bodies itself.
  start_loop(echo);
  std::vector<std::unique_ptr<HttpClient>> holders;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    holders.push_back(std::make_unique<HttpClient>(port_));
    ASSERT_TRUE(holders.back()->send(
        "POST /p HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n"));
    const auto interim = holders.back()->read_head();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  }
  const auto quick = test_support::http_exchange(port_, "GET /quick HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->header("X-Url"), "/quick");
  EXPECT_EQ(seen(), std::vector<std::string>{"GET /quick"});

  // The body completes the request, and the connection stays usable.
  HttpClient& holder = *holders.front();
  // Exactly the promised 20 bytes complete the request, which only now reaches the loop as "POST
  // /p".
  ASSERT_TRUE(holder.send("0123456789abcdefghij"));
  const auto reply = holder.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "0123456789abcdefghij");
  ASSERT_TRUE(holder.send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto next = holder.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->header("X-Url"), "/next");
  EXPECT_EQ(seen(), (std::vector<std::string>{"GET /quick", "POST /p", "GET /next"}));
}

TEST_F(HttpServerTest, DroppedRequestIsAnswered500) {
  // The handler drops the request unanswered; destroying it is what makes the server reply 500.
  start_loop([](HttpRequest) {});
  const auto reply = test_support::http_exchange(port_, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
}

TEST_F(HttpServerTest, ReceiveTimesOutEmptyAndWakeEndsAWaitingReceive) {
  // With no client, receive succeeds with an empty value once its 10 ms run out.
  auto quiet = server_->receive(10ms);
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(quiet.value());

  // An hour-long receive on another thread must be ended by wake, well within kEventWait.
  auto waiting = std::async(std::launch::async, [&] { return server_->receive(std::chrono::hours(1)); });
  server_->wake();
  ASSERT_EQ(waiting.wait_for(kEventWait), std::future_status::ready);
  auto woken = waiting.get();
  ASSERT_TRUE(woken.ok());
  EXPECT_FALSE(woken.value());

  // A wake with nobody waiting is kept for the next receive.
  server_->wake();
  auto next = server_->receive(std::chrono::hours(1));
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next.value());

  // Once closed, receive fails instead of waiting.
  server_->close();
  // The fixture's loop is never started here, so closing cannot race with it; TearDown only joins
  // nothing.
  EXPECT_FALSE(server_->receive(std::chrono::hours(1)).ok());
}

// The upgrade reply uses the given Content-Type first, adds Upgrade with the given protocol and
// "Connection: upgrade", and carries neither Content-Length nor Transfer-Encoding, so the bytes
// that follow go to the client raw.
TEST_F(HttpServerTest, UpgradeStreamsRawBytesAndNoticesTheClientLeaving) {
  std::promise<std::unique_ptr<api_server::ConnectionWriter>> handed_over;
  start_loop([&](HttpRequest request) {
    handed_over.set_value(request.upgrade(
        "sse", 200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"A", "1"}}));
  });
  HttpClient client(port_);
  ASSERT_TRUE(client.send("GET /events/health HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto future = handed_over.get_future();
  ASSERT_EQ(future.wait_for(kEventWait), std::future_status::ready);
  auto writer = future.get();

  const auto head = client.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header_names().at(0), "Content-Type");
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header("Upgrade"), "sse");
  EXPECT_EQ(head->header("Connection"), "upgrade");
  EXPECT_FALSE(head->header("Content-Length"));
  EXPECT_FALSE(head->header("Transfer-Encoding"));

  for (int i = 0; i < 3; ++i) {
    const std::string frame = "event: tick\ndata: " + std::to_string(i) + "\n\n";
    // Each frame is written and flushed before the client reads up to the blank line that ends it,
    // so every frame arrives whole and in order.
    ASSERT_TRUE(writer->write(frame).ok());
    ASSERT_TRUE(writer->flush().ok());
    EXPECT_EQ(client.read_until("\n\n"), frame);
  }

  client.close();
  // The writer notices the closed peer at one of its next writes.
  bool failed = false;
  // Up to 600 tries 50 ms apart, about 30 seconds, for the closed peer to show up as a failed
  // write.
  for (int i = 0; i < 600 && !failed; ++i) {
    failed = !writer->write("event: tick\ndata: x\n\n").ok();
    if (!failed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(failed);
  // Once a write has failed, flush fails too.
  EXPECT_FALSE(writer->flush().ok());
}

TEST_F(HttpServerTest, MalformedOrOversizedHeadsAreRefusedWithoutReachingTheLoop) {
  start_loop(echo);
  struct Case {
    std::string raw;
    int status;
  };
  // A request line that is not HTTP and a header line without a colon get 400; a single
  // 20,000-byte header line gets 431.
  const std::vector<Case> cases = {
      {"this is not http\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 40));
    HttpClient client(port_);
    ASSERT_TRUE(client.send(c.raw));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // Each refusal says "Connection: close" and the server closes; the empty seen() afterwards
    // shows none of them was queued.
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(client.wait_closed());
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(HttpServerTest, ASecondServerOnABusyPortFailsWithAnErrorText) {
  const auto addresses = api_server::resolve_socket_addresses("127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(addresses.ok());
  // Default limits are enough here; the bind to the fixture's port must fail and report why.
  const auto second = HttpServer::create(addresses.value());
  ASSERT_FALSE(second.ok());
  EXPECT_FALSE(second.error().message.empty());
}

TEST_F(HttpServerTest, ShutdownClosesIdleAndHalfSentConnectionsAndAnUnansweredOne) {
  std::promise<void> queued;
  std::optional<HttpRequest> held;
  // Only waiting sends a complete request, so the promise is set exactly once; held is an optional
  // so the request can outlive both loop and server.
  start_loop([&](HttpRequest request) {
    held.emplace(std::move(request));
    queued.set_value();
  });
  HttpClient idle(port_);
  HttpClient half(port_);
  HttpClient continued(port_);
  HttpClient waiting(port_);
  ASSERT_TRUE(idle.connected());
  // The head is left without its closing blank line, so this request never completes.
  ASSERT_TRUE(half.send("GET /half HTTP/1.1\r\nHost: a\r\n"));
  // Told to go ahead, it never sends its body.
  ASSERT_TRUE(
      continued.send("POST /c HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
  ASSERT_TRUE(continued.read_head());
  ASSERT_TRUE(waiting.send("POST /w HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789"));
  ASSERT_EQ(queued.get_future().wait_for(kEventWait), std::future_status::ready);
  // The loop is stopped before close so that close does not run alongside a receive.
  stop_loop();

  // Close runs on its own thread with a bound, so a close that hangs fails the test instead of
  // stalling it.
  auto closing = std::async(std::launch::async, [&] { server_->close(); });
  ASSERT_EQ(closing.wait_for(kEventWait), std::future_status::ready);
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_TRUE(half.wait_closed());
  EXPECT_TRUE(continued.wait_closed());

  // The request outlives its server: its body was read before it was queued, and answering
  // it fails quietly.
  EXPECT_EQ(held->read_body(100).bytes, "0123456789");
  held->respond(200, {}, "late");
  held.reset();
  // waiting's connection is only seen closed once both the held request and the server are gone.
  server_.reset();
  EXPECT_TRUE(waiting.wait_closed());
}

// The 200 ms head and body time-outs replace the patient ones; write_timeout keeps its default.
TEST_F(HttpServerTest, SlowClientsAreBoundedByTheTimeOuts) {
  server_.reset();
  api_server::HttpLimits limits;
  limits.head_timeout = 200ms;
  limits.body_timeout = 200ms;
  use_server(make_server(limits));
  std::promise<api_server::BodyRead> body;
  start_loop([&](HttpRequest request) {
    body.set_value(request.read_body(100));
    request.respond(200, {}, "");
  });

  // A client that connects and sends nothing, or half a head, is closed.
  HttpClient silent(port_);
  HttpClient half(port_);
  // The head stops inside the first header name, so only the head time-out can end this
  // connection.
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\nHost"));
  EXPECT_TRUE(silent.wait_closed());
  EXPECT_TRUE(half.wait_closed());

  // A body that stops coming ends the loop's read with what arrived and an error.
  HttpClient slow(port_);
  // Only 3 of the 10 promised bytes are sent; the loop's read of up to 100 bytes returns those 3
  // with a timed-out error after the body time-out.
  ASSERT_TRUE(slow.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
  auto future = body.get_future();
  ASSERT_EQ(future.wait_for(kEventWait), std::future_status::ready);
  const auto read = future.get();
  EXPECT_EQ(read.bytes, "abc");
  ASSERT_TRUE(read.error.has_value());
  EXPECT_TRUE(read.error->timed_out);
}

TEST_F(HttpServerTest, AtTheConnectionLimitTheLongestIdleMakesRoomForANewcomer) {
  server_.reset();
  auto limits = patient_limits();
  // Room for two connections: first and second fill it.
  limits.max_connections = 2;
  use_server(make_server(limits));
  start_loop([this](HttpRequest request) {
    if (request.url() != "/hold") return echo(std::move(request));
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(request));
  });
  HttpClient first(port_);
  HttpClient second(port_);
  // Both are served, so both are counted (and idle, the first longer) before the third arrives.
  for (HttpClient* client : {&first, &second}) {
    ASSERT_TRUE(client->send("GET /in HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(client->read_reply());
  }
  HttpClient third(port_);
  ASSERT_TRUE(third.send("GET /new HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto reply = third.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("X-Url"), "/new");
  // The third is served and the first, idle longest, is the one closed; the second still answers.
  EXPECT_TRUE(first.wait_closed());
  ASSERT_TRUE(second.send("GET /still HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto again = second.read_reply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header("X-Url"), "/still");

  // With no connection idle (both have a request with the loop), the newcomer is told so.
  for (HttpClient* client : {&second, &third})
    ASSERT_TRUE(client->send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Polls for up to about 6 seconds until both /hold requests sit with the loop, leaving no idle
  // connection to close.
  for (int i = 0; i < 600 && held_count() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held_count(), 2u);
  HttpClient fourth(port_);
  // The fourth sends nothing: the server answers 503 with "Connection: close" as soon as it
  // connects.
  const auto busy = fourth.read_reply();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->header("Connection"), "close");
  EXPECT_TRUE(fourth.wait_closed());
}

TEST_F(HttpServerTest, HalfSentRequestsAtTheLimitMakeRoomForNewcomers) {
  // The service's limit, and time-outs that never free a place within the test.
  const std::size_t limit = api_server::HttpLimits{}.max_connections;
  server_.reset();
  use_server(make_server(patient_limits()));
  start_loop([this](HttpRequest request) {
    if (request.url() != "/hold") return echo(std::move(request));
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(request));
  });
  // Every place but one is taken by a client that stopped sending: in a head, right after
  // a head, or in a body.
  const std::string stalls[] = {
      "G",
      "POST /stalled HTTP/1.1\r\nHost: a\r\nContent-Length: 20\r\n\r\n",
      "POST /stalled HTTP/1.1\r\nHost: a\r\nContent-Length: 20\r\n\r\n0123456789",
  };
  // The last place: a client that is being served. Its replies also show that the server
  // has read what the stalled clients sent before, so the first three are the oldest.
  HttpClient served(port_);
  std::vector<std::unique_ptr<HttpClient>> stalled;
  // stalls is indexed after push_back: the first client gets stalls[1], the second stalls[2], the
  // third stalls[0], and so on in turn. Each call ends with a served round trip, so the server has
  // read every stalled client's bytes before the next batch.
  const auto stall = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      stalled.push_back(std::make_unique<HttpClient>(port_));
      ASSERT_TRUE(stalled.back()->send(stalls[stalled.size() % std::size(stalls)]));
    }
    ASSERT_TRUE(served.send("GET /in HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(served.read_reply());
  };
  // Three stalled clients plus served, then the rest, make exactly limit connections: 1 + 3 +
  // (limit - 4).
  stall(3);
  stall(limit - 1 - 3);
  // Holding served's request means the only connections the server can close are stalled ones.
  ASSERT_TRUE(served.send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
  for (int i = 0; i < 600 && held_count() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held_count(), 1u);

  // Each newcomer takes the place of a client that has been silent longest, not of one
  // that was served after them.
  std::vector<std::unique_ptr<HttpClient>> newcomers;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    newcomers.push_back(std::make_unique<HttpClient>(port_));
    ASSERT_TRUE(newcomers.back()->send("GET /new HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto reply = newcomers.back()->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("X-Url"), "/new");
  }
  // The three closed are the three oldest stalled clients, one of each kind of stall.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(stalled[i]->wait_closed()) << i;
  // Two "GET /in" come from the two stall calls; no stalled POST reached the loop, since its body
  // never completed.
  EXPECT_EQ(seen(), (std::vector<std::string>{"GET /in", "GET /in", "GET /hold", "GET /new", "GET /new",
                                              "GET /new"}));
}

TEST_F(HttpServerTest, ASlowBodyDoesNotDelayOtherClients) {
  // Bodies that never finish (the time-outs are an hour) must not hold the loop.
  start_loop(echo);
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<HttpClient>(port_));
    // Each body stops after 10 of 100 bytes; the server buffers bodies before queuing, so none of
    // these reaches the loop.
    ASSERT_TRUE(slow.back()->send("POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789"));
  }
  const auto reply = test_support::http_exchange(port_, "GET /quick HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("X-Url"), "/quick");
  EXPECT_EQ(seen(), std::vector<std::string>{"GET /quick"});
}

TEST_F(HttpServerTest, TheRestOfAnOversizedBodyIsNeverTakenForARequest) {
  start_loop(echo);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  // The echo reads exactly these 65,536 bytes; everything after them in a body is left for the
  // server to skip.
  const std::string kept(65536, 'k');
  struct Case {
    std::string name;
    std::string request;
    bool stays_open;  // the rest is short enough to be skipped
  };
  const std::string huge_rest(1024 * 1024 + 10, 'r');
  const std::string chunk = kept + smuggled;
  // The hex chunk size: 65,536 + 35 bytes of smuggled text is 65,571, written as "10023".
  char size_text[16];
  std::snprintf(size_text, sizeof size_text, "%zx", chunk.size());
  // In the first two cases only 35 bytes are left, which the server skips and keeps the
  // connection; in the last more than a mebibyte is left, and the reply ends the connection
  // instead.
  const std::vector<Case> cases = {
      {"length",
       "POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kept.size() + smuggled.size()) +
           "\r\n\r\n" + kept + smuggled,
       true},
      {"chunked",
       "POST /big HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size_text) +
           "\r\n" + chunk + "\r\n0\r\n\r\n",
       true},
      {"too long to skip",
       "POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: " +
           std::to_string(kept.size() + huge_rest.size() + smuggled.size()) + "\r\n\r\n" + kept + huge_rest +
           smuggled,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port_);
    ASSERT_TRUE(client.send(c.request));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("X-Body-Size"), "65536");
    if (c.stays_open) {
      ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
      const auto next = client.read_reply();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->header("X-Url"), "/next");
    } else {
      EXPECT_EQ(reply->header("Connection"), "close");
      EXPECT_TRUE(client.wait_closed());
    }
  }
  // In no case may the text inside a body be served as a request of its own.
  for (const auto& request : seen()) EXPECT_NE(request, "GET /smuggled");
}

/// A server whose loop upgrades every request and hands the writer over.
class HttpStreamTest : public HttpServerTest {
 protected:
  // The handler upgrades every request, but handed_over_ can be set only once, so each fixture
  // opens a single stream; nullptr means no writer came within kEventWait.
  std::unique_ptr<api_server::ConnectionWriter> open_stream(HttpClient& client) {
    start_loop([this](HttpRequest request) { handed_over_.set_value(request.upgrade("sse", 200, {})); });
    EXPECT_TRUE(client.send("GET /events/health HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto future = handed_over_.get_future();
    if (future.wait_for(kEventWait) != std::future_status::ready) return nullptr;
    return future.get();
  }

  /// Writes frames that the client never reads until a write fails (or far more than any
  /// socket buffers hold has been written); returns that write's error.
  static std::future<std::optional<support::Error>> write_until_failure(api_server::ConnectionWriter& writer,
                                                                        std::atomic<int>& written) {
    // Up to 4096 frames of 64 KiB, 256 MiB in all, far beyond socket buffers; written counts
    // successful writes so a caller can see when writing has begun. The future must be waited on
    // before writer and written go away.
    return std::async(std::launch::async, [&]() -> std::optional<support::Error> {
      const std::string frame(64 * 1024, 'f');
      for (int i = 0; i < 4096; ++i) {
        auto result = writer.write(frame);
        if (!result.ok()) return result.error();
        ++written;
      }
      return std::nullopt;
    });
  }

  std::promise<std::unique_ptr<api_server::ConnectionWriter>> handed_over_;
};

TEST_F(HttpStreamTest, CloseEndsAStreamWriteThatWaitsOnTheClient) {
  HttpClient client(port_);
  auto writer = open_stream(client);
  ASSERT_TRUE(writer);
  std::atomic<int> written{0};
  auto writing = write_until_failure(*writer, written);
  // Let the writes fill the buffers until one waits on the client (the time-out is an hour).
  for (int i = 0; i < 600 && written.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  // Close must end the write that waits, though its time-out is an hour; later writes fail too.
  stop_loop();
  server_->close();
  ASSERT_EQ(writing.wait_for(kEventWait), std::future_status::ready);
  const auto error = writing.get();
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(writer->write("late").ok());
}

TEST_F(HttpStreamTest, AClientThatStopsReadingIsDroppedAfterTheSendTimeOut) {
  server_.reset();
  auto limits = patient_limits();
  // The client never reads, so once the buffers are full a write waits and fails after 200 ms with
  // timed_out set.
  limits.write_timeout = 200ms;
  use_server(make_server(limits));
  HttpClient client(port_);
  auto writer = open_stream(client);
  ASSERT_TRUE(writer);
  std::atomic<int> written{0};
  auto writing = write_until_failure(*writer, written);
  ASSERT_EQ(writing.wait_for(kEventWait), std::future_status::ready);
  const auto error = writing.get();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->timed_out);
}

TEST(ResolveSocketAddresses, AcceptsHostPortAndRejectsTheRest) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::uint16_t>> first;
  };
  // Brackets are stripped from an IPv6 host and port 0 is accepted; a missing, empty, non-numeric
  // or above-65535 port, an empty host, or no colon after the bracket is refused.
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", std::pair<std::string, std::uint16_t>{"127.0.0.1", 8080}},
      {"[::1]:80", std::pair<std::string, std::uint16_t>{"::1", 80}},
      {"127.0.0.1:0", std::pair<std::string, std::uint16_t>{"127.0.0.1", 0}},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":80", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:8o", std::nullopt},
      {"[::1]80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = api_server::resolve_socket_addresses(c.text);
    ASSERT_EQ(result.ok(), c.first.has_value()) << (result.ok() ? "" : result.error().message);
    if (!result.ok()) continue;
    // Only the first resolved address is checked; more may follow.
    ASSERT_FALSE(result.value().empty());
    EXPECT_EQ(result.value().front().ip, c.first->first);
    EXPECT_EQ(result.value().front().port, c.first->second);
  }
}

}  // namespace
