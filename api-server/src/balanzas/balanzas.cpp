// The detection wizard's routes (placeholder until the probe worker lands): every wizard
// request is answered as an unknown route.
#include "api_server/balanzas.hpp"

namespace api_server {
namespace {
ApiResponse not_found() { return {.body = R"({"error": "Not Found"})", .headers = {}, .status = 404}; }
}  // namespace

ApiResponse handle_list_ports(const serial_core::ScaleManager& /*manager*/) { return not_found(); }

StartDetection handle_start_detection(const std::optional<std::string>& /*body*/,
                                      const serial_core::ScaleManager& /*manager*/, const SessionStore& /*sessions*/,
                                      const std::string& /*audit_path*/) {
  return {.response = not_found(), .job = std::nullopt};
}

ApiResponse handle_stop_detection(const SessionStore& /*sessions*/, const SessionId& /*id*/) { return not_found(); }

std::optional<SessionId> parse_session_path(std::string_view /*path*/, std::string_view /*suffix*/) {
  return std::nullopt;
}

void spawn_probe_thread(ProbeJob /*job*/, ThreadGroup& /*threads*/) {}

void serve_progress_stream(HttpRequest request, const SessionStore& /*sessions*/, const SessionId& /*id*/,
                           const RunFlag& /*running*/, const StreamCounter& sse_clients) {
  request.respond(404, {}, R"({"error": "Not Found"})");
  sse_clients->fetch_sub(1);
}

}  // namespace api_server
