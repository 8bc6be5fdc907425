// The detection wizard against simulated scales on pseudo-terminals: the worker's walk over the
// matrix, its commands and judgements, its stops, and the progress stream over real HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api_server/api_server.hpp"
#include "api_server/audit.hpp"
#include "api_server/balanzas.hpp"
#include "api_server/http_server.hpp"
#include "api_server/probe_worker.hpp"
#include "api_server/scale_routes.hpp"
#include "api_server/thread_group.hpp"
#include "common/http_client.hpp"
#include "common/log_capture.hpp"
#include "common/manager_options.hpp"
#include "common/temp_dir.hpp"
#include "pty/scale_simulator.hpp"
#include "serial_core/detection/scale_detector.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"
#include "serial_core/serial/port_enumeration.hpp"
#include "serial_core/serial/serial_port.hpp"

namespace api_server {
namespace {

using namespace std::chrono_literals;
using serial_core::SerialConfig;
using test_support::HttpClient;
using test_support::LogCapture;
using test_support::ScaleSimulator;
using test_support::TempDir;
using Level = LogCapture::Level;

const std::string kSicsAnswer = "S S     12.345 kg\r\nS S     12.345 kg\r\nS S     12.345 kg\r\n";
const std::string kCommands = std::string("SI\r\n") + "\x05" + "W\r\n" + "P\r\n";

std::string hex_of(std::string_view bytes) {
  std::string out;
  for (const auto& pair : hex_byte_list(bytes)) out += (out.empty() ? "" : " ") + pair;
  return out;
}

std::string progress_frame(const ProbeEvent& event) {
  return "event: progress\ndata: " + event.to_json() + "\n\n";
}
std::string done_frame(std::size_t total) {
  return "event: done\ndata: {\"events_total\":" + std::to_string(total) + "}\n\n";
}

/// Short windows, so that a walk over many settings stays quick.
ProbeOptions quick(std::vector<SerialConfig> settings = {}) {
  ProbeOptions o;
  o.read_timeout = 10ms;
  o.command_window = 30ms;
  o.settings = std::move(settings);
  return o;
}

/// The records of an audit file, one per line; a blank line fails the parse.
std::vector<nlohmann::json> audit_records(const std::string& path) {
  std::vector<nlohmann::json> out;
  const std::string text = test_support::read_file(path);
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
  }
  EXPECT_EQ(start, text.size()) << "the last record lacks its line feed";
  return out;
}

/// The record with its time stamps checked for form and then dropped, so the rest compares whole.
nlohmann::json without_times(nlohmann::json record) {
  for (const char* key : {"timestamp_inicio", "timestamp_fin"}) {
    const std::string t = record.at(key).get<std::string>();
    EXPECT_EQ(t.size(), 20u) << t;
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t.back(), 'Z');
    record.erase(key);
  }
  return record;
}

nlohmann::json expected_record(const ProbeSession& session, const std::string& port, std::uint32_t baud,
                               const std::string& parity, int data_bits, int stop_bits,
                               const std::string& protocol, int confidence, const std::string& status) {
  return nlohmann::json{
      {"session_id", session_id_text(session.id())},
      {"port", port},
      {"params_finales",
       {{"baud", baud}, {"parity", parity}, {"data_bits", data_bits}, {"stop_bits", stop_bits}}},
      {"protocolo_detectado", protocol},
      {"confidence", confidence},
      {"metodo", "FASE_1_AUTO"},
      {"status", status}};
}

/// The audit file holds exactly one record, and it is `expected` but for its time stamps.
void expect_one_record(const std::string& path, const nlohmann::json& expected) {
  const auto records = audit_records(path);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(without_times(records[0]), expected);
}

/// A request loop for progress streams only: each GET of a stream path is served on a counted
/// thread, as the API server does; anything else is answered 404.
class StreamLoop {
 public:
  StreamLoop(SessionStore sessions, ProgressStreamTimings timings) : sessions_(std::move(sessions)) {
    auto addresses = resolve_socket_addresses("127.0.0.1:0");
    auto server = HttpServer::create(addresses.value());
    server_ = server.value();
    port_ = server_->local_addresses().at(0).port;
    thread_ = std::thread([this, timings] {
      while (!stopping_.load()) {
        auto received = server_->receive(50ms);
        if (!received.ok()) return;
        if (!received.value()) continue;
        auto request = std::make_shared<HttpRequest>(std::move(*received.value()));
        const auto id = parse_session_path(request->url(), "stream");
        if (!id) {
          request->respond(404, {}, "{\"error\": \"Not Found\"}");
          continue;
        }
        clients_->fetch_add(1);
        (void)threads_.spawn([this, request, id = *id, timings] {
          serve_progress_stream(std::move(*request), sessions_, id, running_, clients_, timings);
        });
      }
    });
  }

  ~StreamLoop() {
    running_->store(false);
    stopping_.store(true);
    server_->wake();
    thread_.join();
    EXPECT_TRUE(threads_.wait_idle(10s));
    server_->close();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::int32_t clients() const { return clients_->load(); }
  [[nodiscard]] bool idle(std::chrono::milliseconds limit) { return threads_.wait_idle(limit); }

  /// Opens a stream of the session; the reply head is read.
  std::unique_ptr<HttpClient> open(const std::string& id) {
    auto client = std::make_unique<HttpClient>(port_);
    client->send("GET /api/balanzas/detect/" + id + "/stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return client;
  }

 private:
  SessionStore sessions_;
  std::shared_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  RunFlag running_ = std::make_shared<std::atomic<bool>>(true);
  StreamCounter clients_ = std::make_shared<std::atomic<std::int32_t>>(0);
  ThreadGroup threads_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class DetectionWizardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Records of the workers' and streams' threads reach the captures only through a log file.
    static TempDir log_dir;
    support::logger::init(log_dir.file("wizard.log"), 10, 1);
  }

  ScaleSimulator::Options silent_scale(const std::string& port = "COM3") {
    ScaleSimulator::Options o;
    o.port_name = port;
    o.com_dir = dir.path() / "ports";
    o.rate_hz = 0;
    return o;
  }

  serial_core::ScaleManagerOptions manager_options() { return test_support::manager_options_in(dir); }

  TempDir dir;
  std::string audit = dir.file("logs/audit.jsonl");
  SessionStore sessions;
};

// The whole road of one session: the start route, the worker on its counted thread with the
// service's own windows, the progress stream live and replayed, and the audit record.
TEST_F(DetectionWizardTest, SicsScaleIsDetectedAt9600AndReportedOverTheStream) {
  std::filesystem::create_directories(dir.path() / "ports");
  ScaleSimulator sim(silent_scale());
  sim.export_com_dir();
  sim.respond("SI\r\n", kSicsAnswer);
  serial_core::Config config;
  serial_core::ScaleManager manager(config, manager_options());
  StreamLoop loop(sessions, {});
  LogCapture log;

  StartDetection started = handle_start_detection(R"({"port": "COM3"})", manager, sessions, audit);
  ASSERT_TRUE(started.job.has_value());
  const auto session = started.job->session;
  const std::string id = session_id_text(session->id());
  ThreadGroup workers;
  started.job->running = std::make_shared<std::atomic<bool>>(true);
  spawn_probe_thread(*started.job, workers);

  auto live = loop.open(id);
  const auto reply = live->read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
  const ProbeEvent detected{"9600 8N1", hex_of(kSicsAnswer), printable_ascii(kSicsAnswer), 83,
                            "detected (SICS)"};
  EXPECT_EQ(reply->body, progress_frame(detected) + done_frame(1));
  ASSERT_TRUE(workers.wait_idle(30s));

  EXPECT_EQ(session->state(), SessionState::Completed);
  EXPECT_EQ(sim.received(), "SI\r\n");  // answered at once: no further command
  expect_one_record(audit, expected_record(*session, "COM3", 9600, "8N1", 8, 1, "SICS", 83, "COMPLETED"));
  EXPECT_TRUE(
      log.has(Level::Info, "probe[" + id + "]: starting on COM3 (70 combinations, listen=3000ms each)"));
  EXPECT_TRUE(
      log.has(Level::Info, "probe[" + id + "]: detected on COM3 9600 8N1 (Some(\"SICS\"), confidence=83)"));
  EXPECT_TRUE(log.has(Level::Info, "SSE: progress client connected (total: 1) for session " + id));
  EXPECT_TRUE(log.has(Level::Info, "SSE: progress client disconnected for session " + id));

  // A later client gets the same events replayed, then the done frame.
  auto replay = loop.open(id);
  const auto again = replay->read_reply();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, progress_frame(detected) + done_frame(1));
  ASSERT_TRUE(loop.idle(10s));
  EXPECT_EQ(loop.clients(), 0);
}

TEST_F(DetectionWizardTest, UnknownSessionStreamIsAnswered404WithoutCrossOriginHeaders) {
  StreamLoop loop(sessions, {});
  LogCapture log;
  auto client = loop.open("00000000-0000-4000-8000-000000000000");
  const auto reply = client->read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  EXPECT_FALSE(reply->header("Access-Control-Allow-Origin").has_value());
  EXPECT_EQ(reply->body, "{\n  \"error\": \"Unknown session 00000000-0000-4000-8000-000000000000\"\n}");
  ASSERT_TRUE(loop.idle(10s));
  EXPECT_EQ(loop.clients(), 0);
  EXPECT_EQ(log.count_prefix(Level::Info, "SSE: "), 0u);
}

// Keep-alives while nothing happens; a session the store forgets meanwhile still reaches its end.
TEST_F(DetectionWizardTest, StreamKeepsAliveAndOutlivesTheStoresEviction) {
  StreamLoop loop(sessions, {.poll = 5ms, .keep_alive = 20ms});
  auto session = sessions.create("COM3", 600s);
  const std::string id = session_id_text(session->id());
  auto client = loop.open(id);
  ASSERT_TRUE(client->read_head().has_value());
  ASSERT_EQ(client->read_until(": keep-alive\n\n"), ": keep-alive\n\n");
  ASSERT_EQ(client->read_until(": keep-alive\n\n"), ": keep-alive\n\n");

  const ProbeEvent event{"9600 8N1", "31", "1", 0, "probing"};
  ASSERT_TRUE(sessions.push_event(session->id(), event));
  ASSERT_TRUE(sessions.complete(session->id()));
  sessions.expire_stale(ProbeSession::Clock::now() + 2 * kFinishedSessionRetention);
  ASSERT_FALSE(sessions.get(session->id()));
  const auto rest = client->read_until(done_frame(1));
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->ends_with(progress_frame(event) + done_frame(1))) << *rest;
  EXPECT_TRUE(client->wait_closed());
}

// Each row: a one-setting run on a port that answers one command (or none); which commands the
// port receives, and how the capture is judged.
TEST_F(DetectionWizardTest, CommandsStopAtTheFirstAnswerAndTheCaptureIsJudged) {
  std::string counts;
  for (int i = 0; i < 20; ++i) counts += "123\n";
  const std::string long_text(300, 'x');
  const struct {
    const char* name;
    std::string request;  // empty: the port never answers
    std::string answer;
    std::string received;
    int confidence;
    std::string status;
    PortOpener opener;
  } cases[] = {
      {"silent", "", "", kCommands, 0, "probing", keep_open_probe_port()},
      {"answers SI", "SI\r\n", kSicsAnswer, "SI\r\n", 83, "detected (SICS)", keep_open_probe_port()},
      {"answers SI, fresh port per setting", "SI\r\n", kSicsAnswer, "SI\r\n", 83, "detected (SICS)",
       open_probe_port},
      {"answers ENQ only", "\x05", "ab\nab\nab\n", "SI\r\n\x05", 53, "probing", keep_open_probe_port()},
      {"answers P with counts", "P\r\n", counts, kCommands, 100, "detected", keep_open_probe_port()},
      {"answers W with long text", "W\r\n", long_text, "SI\r\n\x05W\r\n", 0, "probing", open_probe_port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir.path() / "ports");
    ScaleSimulator sim(silent_scale());
    sim.export_com_dir();
    if (!c.request.empty()) sim.respond(c.request, c.answer);
    auto session = sessions.create("COM3", 600s);
    ProbeOptions options =
        quick({SerialConfig{9600, 8, serial_core::Parity::None, serial_core::StopBits::One}});
    options.command_window = 300ms;  // room for the answer to arrive whole
    run_probe(sessions, session, "COM3", 20ms, c.opener, audit, options);

    EXPECT_EQ(sim.received(), c.received);
    const auto events = session->events();
    ASSERT_FALSE(events.empty());
    const std::string_view shown = std::string_view(c.answer).substr(0, kProbeShownBytes);
    EXPECT_EQ(events[0], (ProbeEvent{"9600 8N1", hex_of(shown), printable_ascii(shown),
                                     static_cast<std::uint8_t>(c.confidence), c.status}));
    EXPECT_EQ(events[0].raw_hex.size(), shown.empty() ? 0 : shown.size() * 3 - 1);
    const bool detected = c.confidence > 64;
    EXPECT_EQ(events.size(), detected ? 1u : 2u);
    if (!detected) {
      EXPECT_EQ(events.back(), (ProbeEvent{"*", "", "", 0, "failed"}));
    }
    EXPECT_EQ(session->state(), SessionState::Completed);
  }
}

// A port that never answers: every setting of the matrix in order, the four commands on each,
// then the final event; the audit record names the last setting.
TEST_F(DetectionWizardTest, SilentPortWalksTheWholeMatrix) {
  std::filesystem::create_directories(dir.path() / "ports");
  ScaleSimulator sim(silent_scale());
  sim.export_com_dir();
  auto session = sessions.create("COM3", 600s);
  const std::string id = session_id_text(session->id());
  LogCapture log;
  run_probe(sessions, session, "COM3", 10ms, keep_open_probe_port(), audit, quick());

  const auto matrix = serial_core::serial_candidate_matrix(5);
  ASSERT_EQ(matrix.size(), 70u);
  std::vector<ProbeEvent> expected;
  for (const auto& setting : matrix) expected.push_back({combination_text(setting), "", "", 0, "probing"});
  expected.push_back({"*", "", "", 0, "failed"});
  EXPECT_EQ(session->events(), expected);
  // A pseudo-terminal refuses some framings (the port cannot be had with them, which the setting's
  // event shows as silence); every setting the port took received the four commands in order.
  const std::size_t refused = log.count_prefix(Level::Error, "Failed to open COM3");
  EXPECT_LT(refused, matrix.size() / 2);
  std::string commands;
  for (std::size_t i = 0; i < matrix.size() - refused; ++i) commands += kCommands;
  EXPECT_EQ(sim.received(), commands);
  EXPECT_EQ(session->state(), SessionState::Completed);
  expect_one_record(audit, expected_record(*session, "COM3", 300, "7N1", 7, 1, "UNKNOWN", 0, "COMPLETED"));
  EXPECT_TRUE(
      log.has(Level::Info, "probe[" + id + "]: starting on COM3 (70 combinations, listen=10ms each)"));
  EXPECT_TRUE(log.has(Level::Info, "probe[" + id + "]: exhausted matrix, no protocol matched"));
  // The port is free again once the run ended.
  serial_core::SerialPort after;
  EXPECT_TRUE(after.open("COM3", matrix[0]));
}

// A scale at another speed is walked to: the wrong settings see garbage, the right one detects.
TEST_F(DetectionWizardTest, ScaleAtAnotherSpeedIsFoundLaterInTheMatrix) {
  std::filesystem::create_directories(dir.path() / "ports");
  ScaleSimulator::Options o = silent_scale();
  o.baud_rate = 19200;
  ScaleSimulator sim(o);
  sim.export_com_dir();
  sim.respond("SI\r\n", kSicsAnswer);
  auto session = sessions.create("COM3", 600s);
  ProbeOptions options = quick();
  options.command_window = 300ms;
  run_probe(sessions, session, "COM3", 20ms, keep_open_probe_port(), audit, options);

  const auto events = session->events();
  ASSERT_EQ(events.size(), 4u);  // 9600, 2400, 4800, then 19200
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].status, "probing");
    EXPECT_FALSE(events[i].raw_hex.empty());  // the answer, garbled at the wrong speed
  }
  EXPECT_EQ(events[3].combination, "19200 8N1");
  EXPECT_EQ(events[3].status, "detected (SICS)");
  expect_one_record(audit, expected_record(*session, "COM3", 19200, "8N1", 8, 1, "SICS", 83, "COMPLETED"));
}

/// Waits until the worker has opened the port, at most `limit`.
bool wait_opened(const LogCapture& log, const std::string& port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (log.count_prefix(Level::Info, "Opened " + port + " at ") == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Ways a run ends early, during a long listen window: the stop route, the session's own deadline
// with no request arriving, and the service's shut-down. Each ends the run within a few seconds
// (a listen window of 10 minutes would otherwise hold it), pushes nothing, writes one record and
// releases the port.
TEST_F(DetectionWizardTest, RunsEndEarlyOnStopTimeOutAndShutDown) {
  enum class End { kStopRoute, kTimeOut, kShutDown };
  const struct {
    const char* name;
    End end;
    std::string status;
    SessionState state;
  } cases[] = {
      {"stop route", End::kStopRoute, "STOPPED", SessionState::Stopped},
      {"time-out", End::kTimeOut, "TIMED_OUT", SessionState::TimedOut},
      {"shut-down", End::kShutDown, "STOPPED", SessionState::Stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir.path() / "ports");
    ScaleSimulator sim(silent_scale());
    sim.export_com_dir();
    const std::string path = dir.file(std::string("audit-") + c.name + ".jsonl");
    LogCapture log;
    auto session = sessions.create("COM3", c.end == End::kTimeOut ? 3000ms : 600s);
    ThreadGroup workers;
    ProbeJob job{"COM3", path, sessions, session, std::make_shared<std::atomic<bool>>(true)};
    (void)workers.spawn([job] {
      ProbeOptions options;
      options.running = job.running;
      run_probe(job.store, job.session, job.port, 10min, keep_open_probe_port(), job.audit_path, options);
    });
    // The worker holds the port from its first setting on: a scan pass would find it busy.
    ASSERT_TRUE(wait_opened(log, "COM3", 20s));
    serial_core::SerialPort other;
    EXPECT_FALSE(other.open("COM3", SerialConfig{}));
    if (c.end == End::kStopRoute) {
      EXPECT_EQ(handle_stop_detection(sessions, session->id()).status, 200);
    }
    if (c.end == End::kShutDown) job.running->store(false);
    ASSERT_TRUE(workers.wait_idle(20s)) << "the run did not see its end";

    EXPECT_EQ(session->state(), c.state);
    EXPECT_TRUE(session->events().empty());  // the cut setting's event was refused
    expect_one_record(path, expected_record(*session, "COM3", 9600, "8N1", 8, 1, "UNKNOWN", 0, c.status));
    serial_core::SerialPort after;
    EXPECT_TRUE(after.open("COM3", SerialConfig{}));
  }
}

// A talkative scale fills the capture long before a long listen window ends: capturing stops at
// the size limit and the setting is judged at once.
TEST_F(DetectionWizardTest, CaptureStopsAtItsSizeLimit) {
  std::filesystem::create_directories(dir.path() / "ports");
  ScaleSimulator::Options o = silent_scale();
  o.rate_hz = 500;  // about 9 KB a second of CAS lines
  ScaleSimulator sim(o);
  sim.export_com_dir();
  auto session = sessions.create("COM3", 600s);
  ThreadGroup workers;
  (void)workers.spawn(
      [&] { run_probe(sessions, session, "COM3", 10min, keep_open_probe_port(), audit, quick()); });
  ASSERT_TRUE(workers.wait_idle(120s)) << "the capture did not stop at its limit";
  const auto events = session->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].raw_ascii.size(), kProbeShownBytes);
  EXPECT_EQ(events[0].status, "detected");  // printable numeric lines: the generic score
  EXPECT_EQ(sim.received(), "");            // it never fell silent, so no command was sent
}

// An adapter pulled out during a run: reads and opens fail from then on, each remaining setting is
// reported as silent and the run ends as exhausted.
TEST_F(DetectionWizardTest, APortPulledOutMidRunLeavesSilentSettings) {
  std::filesystem::create_directories(dir.path() / "ports");
  ScaleSimulator sim(silent_scale());
  sim.export_com_dir();
  auto session = sessions.create("COM3", 600s);
  const std::vector<SerialConfig> settings = {
      {9600, 8, serial_core::Parity::None, serial_core::StopBits::One},
      {2400, 8, serial_core::Parity::None, serial_core::StopBits::One},
      {4800, 8, serial_core::Parity::None, serial_core::StopBits::One}};
  LogCapture log;
  ThreadGroup workers;
  (void)workers.spawn(
      [&] { run_probe(sessions, session, "COM3", 300ms, keep_open_probe_port(), audit, quick(settings)); });
  ASSERT_TRUE(wait_opened(log, "COM3", 20s));
  sim.unplug();
  ASSERT_TRUE(workers.wait_idle(60s));
  std::vector<ProbeEvent> expected;
  for (const auto& setting : settings) expected.push_back({combination_text(setting), "", "", 0, "probing"});
  expected.push_back({"*", "", "", 0, "failed"});
  EXPECT_EQ(session->events(), expected);
  EXPECT_EQ(session->state(), SessionState::Completed);
}

// A session stopped before its first setting: no port is opened and the record holds no setting.
TEST_F(DetectionWizardTest, SessionStoppedBeforeTheFirstSettingWritesTheZeroSetting) {
  auto session = sessions.create("COM3", 600s);
  ASSERT_TRUE(sessions.stop(session->id()));
  int opened = 0;
  LogCapture log;
  run_probe(
      sessions, session, "COM3", 10ms,
      [&](const std::string&, const SerialConfig&) -> std::unique_ptr<serial_core::Transport> {
        ++opened;
        return nullptr;
      },
      audit, quick());
  EXPECT_EQ(opened, 0);
  expect_one_record(audit, expected_record(*session, "COM3", 0, "", 0, 0, "UNKNOWN", 0, "STOPPED"));
  EXPECT_TRUE(log.has(Level::Info,
                      "probe[" + session_id_text(session->id()) + "]: aborted (session no longer active)"));
}

// The port list: every enumerated port, with the ports of connected scales in use.
TEST_F(DetectionWizardTest, PortListMarksThePortsOfConnectedScales) {
  std::filesystem::create_directories(dir.path() / "ports");
  ScaleSimulator com3(silent_scale("COM3"));
  ScaleSimulator com12(silent_scale("COM12"));
  com3.export_com_dir();
  serial_core::Config config;
  serial_core::ScaleManager manager(config, manager_options());
  {
    auto state = manager.lock_state_for_api("unused");
    serial_core::ManagedScale scale;
    scale.port = "COM12";
    scale.status = "connected";
    (*state)->scales.emplace("COM12", scale);
  }
  const auto listed = serial_core::list_ports_no_test_devices();
  ASSERT_EQ(listed.size(), 2u);
  const ApiResponse reply = handle_list_ports(manager);
  EXPECT_EQ(reply.status, 200);
  const auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body,
            (nlohmann::json{
                {{"descriptor_os", listed[0].describe()}, {"port_name", "COM3"}, {"state", "available"}},
                {{"descriptor_os", listed[1].describe()}, {"port_name", "COM12"}, {"state", "in_use"}},
            }));
}

// Over HTTP: the port list offers only the names the start route accepts ("COM" and 1 to 3
// digits without a leading zero), so every listed port can be probed; the other entries of the
// COM map folder are skipped with a Debug line.
TEST_F(DetectionWizardTest, PortListOffersOnlyPortsTheStartRouteAccepts) {
  const auto ports = dir.path() / "ports";
  std::filesystem::create_directories(ports);
  ScaleSimulator com3(silent_scale("COM3"));
  com3.export_com_dir();
  const auto terminal = std::filesystem::read_symlink(ports / "COM3");
  for (const char* name : {"COM03", "COM0", "COM999", "COM1000", "COM4294967296"})
    std::filesystem::create_symlink(terminal, ports / name);

  auto config = std::make_shared<serial_core::Config>();
  config->api_port = 0;
  config->audit_jsonl_path = audit;
  auto manager = std::make_shared<serial_core::ScaleManager>(*config, manager_options());
  ApiServer api;
  LogCapture log;
  api.start(manager, config);
  ASSERT_TRUE(api.bound_port());
  const std::uint16_t port = *api.bound_port();
  const auto post_detect = [port](const std::string& name) {
    const std::string body = R"({"port": ")" + name + R"(", "timeout_ms": 1})";
    return test_support::http_exchange(port,
                                       "POST /api/balanzas/detect HTTP/1.1\r\nHost: localhost\r\n"
                                       "Content-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
  };

  const auto reply =
      test_support::http_exchange(port, "GET /api/balanzas/ports HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  std::vector<std::string> listed;
  for (const auto& entry : nlohmann::json::parse(reply->body)) listed.push_back(entry.at("port_name"));
  EXPECT_EQ(listed, (std::vector<std::string>{"COM3", "COM999"}));
  for (const auto& name : listed) {
    SCOPED_TRACE(name);
    const auto started = post_detect(name);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 201) << started->body;
  }
  for (const char* name : {"COM03", "COM0", "COM1000", "COM4294967296"}) {
    SCOPED_TRACE(name);
    const auto refused = post_detect(name);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "{\n  \"error\": \"Invalid port name\"\n}");
    EXPECT_TRUE(log.has(Level::Debug, std::string("GET /api/balanzas/ports: ") + name +
                                          " skipped (not a port name the wizard accepts)"));
  }
  api.stop();
}

}  // namespace
}  // namespace api_server
