// The detection wizard's routes: the serial-port list, starting and stopping a detection
// session, and the session's progress stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api_server/api_response.hpp"
#include "api_server/http_server.hpp"
#include "api_server/probe_session.hpp"
#include "api_server/session_store.hpp"
#include "api_server/thread_group.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"

namespace api_server {

/// The API server's run flag and its count of open event streams.
using RunFlag = std::shared_ptr<std::atomic<bool>>;
using StreamCounter = std::shared_ptr<std::atomic<std::int32_t>>;

/// Detection sessions that may be Active at once; the start route answers 429 beyond.
inline constexpr std::size_t kMaxActiveSessions = 8;

/// What the start route hands over for the worker of a new session.
struct ProbeJob {
  std::string port;
  std::string audit_path;
  SessionStore store;
  std::shared_ptr<ProbeSession> session;
  /// The API server's run flag; the worker ends soon after it reads false. Set by the caller
  /// of `spawn_probe_thread`.
  RunFlag running;
};

/// The start route's reply and, when a session was created, the job for its worker.
struct StartDetection {
  ApiResponse response;
  std::optional<ProbeJob> job;
};

/// GET /api/balanzas/ports. Headers are left empty: the dispatcher adds the cross-origin pairs.
[[nodiscard]] ApiResponse handle_list_ports(const serial_core::ScaleManager& manager);

/// POST /api/balanzas/detect with the body as received (none when absent).
[[nodiscard]] StartDetection handle_start_detection(const std::optional<std::string>& body,
                                                    const serial_core::ScaleManager& manager,
                                                    const SessionStore& sessions,
                                                    const std::string& audit_path);

/// POST /api/balanzas/detect/{id}/stop.
[[nodiscard]] ApiResponse handle_stop_detection(const SessionStore& sessions, const SessionId& id);

/// The session id of "/api/balanzas/detect/{id}/{suffix}" exactly, or nothing.
[[nodiscard]] std::optional<SessionId> parse_session_path(std::string_view path, std::string_view suffix);

/// Starts the worker of a session on a thread counted by `threads`, named "wiz-probe-{id}".
/// Set `job.running` first: the worker stops its session and ends soon after it reads false.
void spawn_probe_thread(ProbeJob job, ThreadGroup& threads);

/// The pauses of a progress stream; the defaults are the service's.
struct ProgressStreamTimings {
  /// How long the stream sleeps when nothing is new.
  std::chrono::milliseconds poll{200};
  /// Silence after which a keep-alive comment is sent.
  std::chrono::milliseconds keep_alive{30'000};
};

/// Runs one progress stream on the calling thread until it ends; lowers `sse_clients` by one
/// on every path. The stream holds its session from the start, so it runs to its end even when
/// the store forgets the session meanwhile.
void serve_progress_stream(HttpRequest request, const SessionStore& sessions, const SessionId& id,
                           const RunFlag& running, const StreamCounter& sse_clients,
                           const ProgressStreamTimings& timings = {});

}  // namespace api_server
