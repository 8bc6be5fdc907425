// The API server: the loopback listener, its one request thread, and the stream and worker
// threads it starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "api_server/balanzas.hpp"
#include "api_server/http_server.hpp"
#include "api_server/session_store.hpp"
#include "api_server/stop_signal.hpp"
#include "api_server/thread_group.hpp"
#include "serial_core/config/config.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"

namespace api_server {

/// At most this many event streams are open at once.
inline constexpr std::int32_t kMaxSseClients = 10;
/// The largest POST body handed to the dispatcher.
inline constexpr std::size_t kMaxPostBody = 65'536;
/// How long a stop waits for the stream threads and the detection workers to end.
inline constexpr std::chrono::milliseconds kStopWaitLimit{5000};

/// What the server thread owns: clones of the server's shared handles.
struct ServerLoopContext {
  std::shared_ptr<const serial_core::Config> config;
  RunFlag running;
  std::shared_ptr<HttpServer> server;
  StreamCounter sse_clients;
  SessionStore sessions;
  std::shared_ptr<serial_core::ScaleManager> scale_manager;
  /// When the server started; every uptime the API reports counts from here.
  std::chrono::system_clock::time_point started;
  /// The stream threads and detection workers, waited for by a stop.
  std::shared_ptr<ThreadGroup> threads;
  std::shared_ptr<StopSignal> stop_signal;
};

/// A POST body as the dispatcher gets it: at most `kMaxPostBody` bytes, what arrived before
/// a read error, and empty text for bytes that are not UTF-8.
[[nodiscard]] std::string read_post_body(HttpRequest& request);

/// The body of the server thread: answers one request at a time until `running` is
/// cleared or the server fails.
void run_server_loop(ServerLoopContext context);

/// One per process. Life cycle: created → running (`start`) → stopped (`stop`); a start
/// after a stop binds anew. Thread safety: `start` and `stop` from one owning thread.
class ApiServer {
 public:
  ApiServer();
  /// Stops the server as `stop` does.
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  /// Binds 127.0.0.1 on the configuration's `api_port` and starts the server thread. A
  /// failure is logged and leaves the server not running; nothing when already running.
  void start(std::shared_ptr<serial_core::ScaleManager> scale_manager,
             std::shared_ptr<const serial_core::Config> config);

  /// Ends the server thread, then every stream and detection worker (waiting for them at
  /// most `kStopWaitLimit`), so that none of them outlives the service. Safe in any state.
  void stop();

  /// The port actually bound while running (the configured one, or the system's choice for
  /// port 0).
  [[nodiscard]] std::optional<std::uint16_t> bound_port() const;

  [[nodiscard]] const SessionStore& sessions() const { return sessions_; }

 private:
  RunFlag running_;
  StreamCounter sse_clients_;
  SessionStore sessions_;
  std::optional<std::thread> thread_;
  std::shared_ptr<HttpServer> server_;
  std::shared_ptr<ThreadGroup> threads_;
  std::shared_ptr<StopSignal> stop_signal_;
};

}  // namespace api_server
