// The progress stream of a detection session: replay, live events, keep-alives and the done frame.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api_server/balanzas.hpp"
#include "support/logger.hpp"

namespace api_server {

namespace {

constexpr std::string_view kTarget = "api_server::sse";

/// Lowers the count of open streams once, however the stream ends.
struct CountedStream {
  const StreamCounter& counter;
  ~CountedStream() { counter->fetch_sub(1); }
};

bool send(ConnectionWriter& writer, std::string_view bytes) {
  return writer.write(bytes).ok() && writer.flush().ok();
}

}  // namespace

void serve_progress_stream(HttpRequest request, const SessionStore& sessions, const SessionId& id,
                           const RunFlag& running, const StreamCounter& sse_clients,
                           const ProgressStreamTimings& timings) {
  const CountedStream counted{sse_clients};
  const std::string id_text = session_id_text(id);
  // Held for the whole stream: a session the store forgets meanwhile still reaches its done frame.
  const std::shared_ptr<ProbeSession> session = sessions.get(id);
  if (!session) {
    const nlohmann::json body{{"error", fmt::format("Unknown session {}", id_text)}};
    request.respond(404, {{"Content-Type", "application/json"}}, body.dump(2));
    return;
  }
  support::logger::info(kTarget, "SSE: progress client connected (total: {}) for session {}",
                        sse_clients->load(), id_text);
  const std::unique_ptr<ConnectionWriter> writer = start_sse(request);
  struct Disconnected {
    const std::string& id;
    ~Disconnected() {
      support::logger::info(kTarget, "SSE: progress client disconnected for session {}", id);
    }
  } const disconnected{id_text};

  using Clock = std::chrono::steady_clock;
  std::size_t cursor = 0;
  auto last_write = Clock::now();
  while (running->load()) {
    SessionSnapshot snapshot = session->snapshot_from(cursor);
    // The queue keeps at most its newest events; the cursor counts what was sent, and never
    // points past the queue's end.
    cursor = snapshot.event_count;
    if (!snapshot.events.empty()) {
      std::string frames;
      for (const ProbeEvent& event : snapshot.events) {
        frames += "event: progress\ndata: ";
        frames += event.to_json();
        frames += "\n\n";
      }
      if (!send(*writer, frames)) return;
      last_write = Clock::now();
      continue;
    }
    if (snapshot.state != SessionState::Active) {
      (void)send(*writer, fmt::format("event: done\ndata: {{\"events_total\":{}}}\n\n", cursor));
      return;
    }
    if (Clock::now() - last_write >= timings.keep_alive) {
      if (!send(*writer, ": keep-alive\n\n")) return;
      last_write = Clock::now();
      continue;
    }
    std::this_thread::sleep_for(timings.poll);
  }
}

}  // namespace api_server
