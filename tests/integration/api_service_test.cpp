// The real binary's API: started after the scale manager and stopped first, its streams
// ended before the service reports stopped, and a simulated scale's weight read over HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "common/temp_dir.hpp"
#include "pty/scale_simulator.hpp"
#include "pty/service_process.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::HttpClient;
using test_support::ServiceProcess;
using namespace std::chrono_literals;

// A scan over one port with the whole baud ladder can take a while on a loaded machine.
constexpr auto kScalePatience = 180s;

// Index of the first message that starts with `prefix`, or -1.
long position(const std::vector<std::string>& all, const std::string& prefix) {
  // std::find_if walks from the front, so the first matching message wins. A message that never
  // appears gives -1, and because -1 is never greater than the previous index, the order check
  // below fails on a missing line as well as on a misplaced one.
  const auto it =
      std::find_if(all.begin(), all.end(), [&](const std::string& m) { return m.starts_with(prefix); });
  return it == all.end() ? -1 : static_cast<long>(it - all.begin());
}

// The request asks the server to close the connection after its reply, so each call is one
// complete exchange on a fresh connection.
std::string get(const std::string& url) {
  return "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// The binary beside its config.json in "app/", run from "cwd/", its COM map folder "ports/".
struct Service {
  // Members initialise in declaration order, so dir must stay first: com_dir is built from
  // dir.path(), and the temporary folder has to exist by then.
  test_support::TempDir dir;
  std::uint16_t port = test_support::free_loopback_port();
  fs::path com_dir = dir.path() / "ports";
  std::unique_ptr<ServiceProcess> process;

  void start() {
    fs::create_directories(dir.path() / "app");
    fs::create_directories(dir.path() / "cwd");
    fs::create_directories(com_dir);
    // The binary is copied next to config.json, and the working directory is a separate empty
    // cwd/. The service can therefore only get its port from the file beside the executable.
    const auto exe = dir.path() / "app" / "ZeltoCOMService";
    fs::copy_file(ZELTO_SERVICE_BINARY, exe);
    test_support::write_file(dir.path() / "app" / "config.json",
                             "{\"api_port\": " + std::to_string(port) + ", \"log_path\": \"" +
                                 (dir.path() / "logs" / "service.log").string() + "\"}");
    // ZELTO_COM_DIR in the child's environment points the service's COM map at com_dir, where a
    // simulator can place its ports.
    process = std::make_unique<ServiceProcess>(
        exe, dir.path() / "cwd", dir.path() / "programdata",
        std::vector<std::pair<std::string, std::string>>{{"ZELTO_COM_DIR", com_dir.string()}});
  }
};

TEST(ApiService, StartsAfterTheManagerAndStopsFirstEndingItsStreams) {
  Service s;
  s.start();
  ASSERT_TRUE(s.process->started());
  // The prompt is printed once the service is up. Its stdout is attached to a failure so the log
  // shows where start-up stopped.
  ASSERT_TRUE(s.process->wait_for_stdout("Press Enter to stop...")) << s.process->stdout_text();

  const auto status = test_support::http_exchange(s.port, get("/api/service/status"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  // The API port is a free port chosen for this run, so seeing it echoed in the status proves
  // app/config.json was read.
  EXPECT_EQ(nlohmann::json::parse(status->body)["config"]["api_port"], s.port);
  // The port is the service's own, but the Host header names a foreign host. The request must be
  // refused with 403 rather than served.
  const auto rebound = test_support::http_exchange(
      s.port, "GET /api/scales HTTP/1.1\r\nHost: attacker.example:" + std::to_string(s.port) + "\r\n\r\n");
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);

  HttpClient stream(s.port);
  ASSERT_TRUE(stream.send("GET /events/weight HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(stream.read_head());
  // Waiting for the first weight event makes sure the stream is live, and its connect is logged,
  // before the stop begins.
  EXPECT_TRUE(stream.read_until("event: weight\ndata: "));

  // Enter on stdin is the stop the prompt asks for. Exit code 0 followed by a closed stream shows
  // the server ended the open SSE connection instead of leaving it hanging.
  s.process->write_stdin("\n");
  ASSERT_EQ(s.process->wait_exit(), std::optional<int>(0)) << s.process->stdout_text();
  EXPECT_TRUE(stream.wait_closed());

  const auto all = test_support::log_messages(s.process->stdout_text());
  const std::vector<std::string> order = {
      "ScaleManager started",
      "API server starting on localhost:" + std::to_string(s.port),
      "API server started on localhost:" + std::to_string(s.port),
      "Service fully started. API on port " + std::to_string(s.port),
      "SSE: client connected (total: 1) for ",
      "API server stopping...",
      // The stream and the server thread end in either order; both before the manager stops.
      "SSE: client disconnected (total: 0) from ",
      "ScaleManager stopping...",
      "ScaleManager stopped",
      "Service stopped",
  };
  // Each expected message must sit at a strictly higher index than the one before it. Starting
  // from -1 means the first message must also be present.
  long previous = -1;
  for (const auto& message : order) {
    SCOPED_TRACE(message);
    const long at = position(all, message);
    EXPECT_GT(at, previous) << s.process->stdout_text();
    previous = at;
  }
  // "API server stopped" is kept out of the ordered list because it may land before or after the
  // SSE disconnect. It is only pinned between "stopping" and the manager's stop.
  EXPECT_GT(position(all, "API server stopped"), position(all, "API server stopping..."));
  EXPECT_LT(position(all, "API server stopped"), position(all, "ScaleManager stopping..."));
  EXPECT_EQ(all.back(), "Service stopped");
}

TEST(ApiService, ServesTheWeightOfASimulatedScale) {
  Service s;
  test_support::ScaleSimulator::Options options;
  options.port_name = "COM3";
  options.com_dir = s.com_dir;
  // The folder must exist before the simulator starts, so its COM3 is in place when the service
  // runs its first scan.
  fs::create_directories(s.com_dir);
  options.weight = 12.34;
  options.rate_hz = 10;
  test_support::ScaleSimulator scale(options);
  s.start();
  ASSERT_TRUE(s.process->wait_for_stdout("Press Enter to stop...")) << s.process->stdout_text();

  std::optional<test_support::HttpReply> weight;
  // The scan may take minutes, so the weight is polled every 200 ms until kScalePatience runs out.
  // A missing reply and a non-200 status are both simply retried.
  const auto deadline = std::chrono::steady_clock::now() + kScalePatience;
  while (std::chrono::steady_clock::now() < deadline) {
    weight = test_support::http_exchange(s.port, get("/api/scales/COM3/weight"));
    if (weight && weight->status == 200) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(weight);
  ASSERT_EQ(weight->status, 200) << weight->body << "\n" << s.process->stdout_text();
  const auto body = nlohmann::json::parse(weight->body);
  EXPECT_EQ(body["port"], "COM3");
  EXPECT_EQ(body["status"], "ok");
  // The simulator was set to 12.34, and the service must pass that value through unchanged as a
  // JSON number.
  EXPECT_DOUBLE_EQ(body["weight"].get<double>(), 12.34);
  EXPECT_EQ(body["unit"], "kg");
  EXPECT_EQ(body["stable"], true);

  const auto list = test_support::http_exchange(s.port, get("/api/scales"));
  ASSERT_TRUE(list);
  EXPECT_EQ(nlohmann::json::parse(list->body).at(0)["port"], "COM3");

  HttpClient stream(s.port);
  ASSERT_TRUE(stream.send("GET /events/scales/COM3/weight HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(stream.read_head());
  ASSERT_TRUE(stream.read_until("event: weight\ndata: "));
  const auto line = stream.read_until("\n\n");
  ASSERT_TRUE(line);
  // The frame ends in a blank line. Its two trailing newlines are cut off before the JSON is
  // parsed.
  const auto frame = nlohmann::json::parse(line->substr(0, line->size() - 2));
  EXPECT_EQ(frame["status"], "connected");
  EXPECT_DOUBLE_EQ(frame["weight"].get<double>(), 12.34);

  s.process->write_stdin("\n");
  EXPECT_EQ(s.process->wait_exit(), std::optional<int>(0));
}

}  // namespace
