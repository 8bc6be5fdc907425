// The API server's life cycle: bind and start the server thread, stop and wait for
// everything it started.
#include "api_server/api_server.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "support/logger.hpp"

namespace api_server {
namespace {
constexpr std::string_view kTarget = "api_server";
}  // namespace

ApiServer::ApiServer()
    : running_(std::make_shared<std::atomic<bool>>(false)),
      sse_clients_(std::make_shared<std::atomic<std::int32_t>>(0)),
      threads_(std::make_shared<ThreadGroup>()),
      stop_signal_(std::make_shared<StopSignal>()) {}

ApiServer::~ApiServer() {
  stop();
}

void ApiServer::start(std::shared_ptr<serial_core::ScaleManager> scale_manager,
                      std::shared_ptr<const serial_core::Config> config) {
  if (running_->load()) return;
  const std::uint16_t port = config->api_port;
  auto addresses = resolve_socket_addresses(fmt::format("127.0.0.1:{}", port));
  if (!addresses) {
    support::logger::error(kTarget, "API server failed to start on port {}: {}", port,
                           addresses.error().message);
    return;
  }
  auto server = HttpServer::create(addresses.value());
  if (!server) {
    support::logger::error(kTarget, "API server failed to start on port {}: {}", port,
                           server.error().message);
    return;
  }
  server_ = std::move(server.value());
  running_->store(true);
  ServerLoopContext context{
      .config = config,
      .running = running_,
      .server = server_,
      .sse_clients = sse_clients_,
      .sessions = sessions_,
      .scale_manager = std::move(scale_manager),
      .started = std::chrono::system_clock::now(),
      .threads = threads_,
      .stop_signal = stop_signal_,
  };
  context.started = context.scale_manager->now();
  try {
    thread_.emplace(run_server_loop, std::move(context));
  } catch (const std::system_error& e) {
    // Without its thread the server answers nothing: close it again rather than hold a
    // listener that never replies.
    support::logger::error(kTarget, "API server failed to start on port {}: {}", port, e.what());
    running_->store(false);
    server_->close();
    server_.reset();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  support::logger::info(kTarget, "API server started on localhost:{}", port);
}

void ApiServer::stop() {
  if (!running_->load()) return;
  support::logger::info(kTarget, "API server stopping...");
  running_->store(false);
  stop_signal_->notify();
  auto server = std::move(server_);
  if (server) server->wake();
  if (thread_) {
    if (thread_->joinable()) thread_->join();
    thread_.reset();
  }
  // Closing the listener also closes the stream connections, which ends a stream that
  // is blocked writing to a client that stopped reading.
  if (server) server->close();
  server.reset();
  // Streams and detection workers hold the scale manager; the service host releases it
  // only after they are gone, so none of them runs after the service reported stopped.
  (void)threads_->wait_idle(kStopWaitLimit);
}

std::optional<std::uint16_t> ApiServer::bound_port() const {
  if (!server_ || !running_->load()) return std::nullopt;
  const auto addresses = server_->local_addresses();
  if (addresses.empty()) return std::nullopt;
  return addresses.front().port;
}

}  // namespace api_server
