// The route dispatcher: service routes answered here, scale and wizard routes handed on.
#include "api_server/routes.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "api_server/scale_routes.hpp"
#include "platform/text.hpp"
#include "serial_core/scale_manager/health.hpp"
#include "support/logger.hpp"

namespace api_server {
namespace {

constexpr std::string_view kTarget = "api_server::routes";
// Sent with status 404 for every method and path the dispatcher does not match.
constexpr std::string_view kNotFoundBody = R"({"error": "Not Found"})";
constexpr std::string_view kSynthPrefix = "auto.synth.";

// Replaces any headers a handler built with the cross-origin set, keeping only its body and
// status.
ApiResponse reply(std::string body, std::uint16_t status) {
  return {.body = std::move(body), .headers = cors_headers(), .status = status};
}

// Only an "unhealthy" report gets 503; every other status, healthy or not, answers 200 so probes
// read the body. The full form dumps the whole report, and the short form copies four of its
// fields.
ApiResponse health_route(const RouteEnv& env, bool full) {
  const auto report = env.scale_manager->evaluate_health(env.started, std::string(kApiVersion));
  const std::uint16_t status = report.status == "unhealthy" ? 503 : 200;
  if (full) {
    support::logger::debug(kTarget, "GET /api/service/health served ({})", report.status);
    return reply(serial_core::to_json(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                 status);
  }
  const nlohmann::json body{
      {"api_version", report.api_version},
      {"scales_connected", report.scales_connected},
      {"status", report.status},
      {"uptime_secs", report.uptime_secs},
  };
  support::logger::debug(kTarget, "GET /health served ({})", report.status);
  return reply(pretty_json(body), status);
}

// A state-lock timeout gives 503 rather than a zero scale count; uptime is measured from the start
// time to the scale manager's clock.
ApiResponse service_status_route(const RouteEnv& env) {
  const auto scales = env.scale_manager->try_get_scales();
  if (!scales) return state_lock_timeout_response();
  const auto now = env.scale_manager->now();
  const auto last_scan = env.scale_manager->last_scan_time();
  const auto& config = *env.config;
  const nlohmann::json body{
      {"config",
       {
           {"api_port", config.api_port},
           {"hotplug_interval_secs", config.hotplug_interval_secs},
           {"scan_interval_secs", config.scan_interval_secs},
       }},
      {"last_scan", format_utc_timestamp(last_scan)},
      {"scales_connected", scales->size()},
      {"service_name", "ZeltoCOMService"},
      {"status", "running"},
      {"uptime_secs", serial_core::uptime_seconds(env.started, now)},
  };
  support::logger::debug(kTarget, "GET /api/service/status served");
  return reply(pretty_json(body), 200);
}

// Active counts scales whose driver id has the synth prefix, and pending counts synth files in the
// declarative folder.
ApiResponse discovery_status_route(const RouteEnv& env) {
  const auto scales = env.scale_manager->try_get_scales();
  if (!scales) return state_lock_timeout_response();
  const std::size_t active = count_synth_drivers(*scales);
  const std::size_t pending = count_pending_synth_files(env.config->discovery_declarative_dir);
  const nlohmann::json body{
      {"capture_ms", env.config->discovery_capture_ms},
      {"declarative_dir", env.config->discovery_declarative_dir},
      {"enabled", env.config->discovery_enabled},
      {"synth_drivers_active", active},
      {"synth_files_pending_review", pending},
  };
  support::logger::debug(kTarget, "GET /api/discovery/status served (active={}, pending={})", active,
                         pending);
  return reply(pretty_json(body), 200);
}

ApiResponse scan_route(const RouteEnv& env) {
  // Returns at once: the clearing and the pass itself run on the scan thread, so this
  // thread is not held while a scan holds the state lock.
  env.scale_manager->request_full_scan();
  support::logger::info(kTarget, "POST /api/discovery/scan - scan triggered");
  return reply(pretty_json(nlohmann::json{{"message", "Scan started"}, {"status", "scanning"}}), 200);
}

// A job comes back only when the handler accepted the request; it gets the server's running flag
// so the probe worker can see a stop.
ApiResponse start_detection_route(const std::optional<std::string>& body, const RouteEnv& env) {
  StartDetection started =
      handle_start_detection(body, *env.scale_manager, env.sessions, env.config->audit_jsonl_path);
  if (started.job) {
    started.job->running = env.running;
    // The worker runs before the client hears of its session.
    spawn_probe_thread(std::move(*started.job), *env.workers);
  }
  return reply(std::move(started.response.body), started.response.status);
}

}  // namespace

// Two-space indent; ensure_ascii is off so non-ASCII text stays as is, and invalid UTF-8 is
// replaced instead of making dump throw.
std::string pretty_json(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An indent of -1 puts everything on one line, which an event-stream data line needs.
std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Accepts "COM" plus at least one digit: "/api/scales/COM12/weight" gives "COM12", while "COM",
// "COMx" or "com3" give nothing.
std::optional<std::string> match_com_path(std::string_view url, std::string_view prefix,
                                          std::string_view suffix) {
  if (!url.starts_with(prefix) || !url.ends_with(suffix)) return std::nullopt;
  // Stops the substr length from going negative when prefix and suffix overlap in a short url.
  if (url.size() < prefix.size() + suffix.size()) return std::nullopt;
  const std::string_view port = url.substr(prefix.size(), url.size() - prefix.size() - suffix.size());
  if (port.size() < 4 || !port.starts_with("COM")) return std::nullopt;
  for (const char c : port.substr(3)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(port);
}

std::size_t count_synth_drivers(const std::vector<serial_core::ManagedScale>& scales) {
  std::size_t count = 0;
  for (const auto& scale : scales) {
    if (scale.driver_id.size() > 10 && scale.driver_id.starts_with(kSynthPrefix)) ++count;
  }
  return count;
}

// Gives 0 when the folder cannot be opened; an error partway through stops the count and keeps
// what was counted so far.
std::size_t count_pending_synth_files(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The bridge writes into the working directory when the folder text is empty.
  const fs::path path = folder.empty() ? fs::path(".") : platform::utf8_path(folder);
  (void)fs::status(path, ec);
  if (ec) return 0;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  std::size_t count = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // The lossy conversion lets a name that is not valid UTF-8 still be tested instead of failing.
    const std::string name = platform::path_utf8_lossy(it->path().filename());
    if (name.starts_with("_synth_") && name.ends_with(".json")) ++count;
  }
  return count;
}

// Tests run in order: OPTIONS on any path answers the preflight with 204 and no body; a known path
// with the wrong method falls through to 404, so GET /api/discovery/scan is not found.
ApiResponse route_request(std::string_view method, std::string_view url,
                          const std::optional<std::string>& body, const RouteEnv& env) {
  if (method == "OPTIONS") return reply(std::string(), 204);
  if (method == "POST" && url == "/api/balanzas/detect") return start_detection_route(body, env);
  if (method == "POST" && url == "/api/discovery/scan") return scan_route(env);
  if (method == "GET") {
    if (url == "/health") return health_route(env, false);
    if (url == "/api/service/health") return health_route(env, true);
    if (url == "/api/service/status") return service_status_route(env);
    if (url == "/api/scales") return scale_list_route(*env.scale_manager);
    if (url == "/api/balanzas/ports") {
      ApiResponse ports = handle_list_ports(*env.scale_manager);
      return reply(std::move(ports.body), ports.status);
    }
    if (url == "/api/discovery/status") return discovery_status_route(env);
    // Both scale paths use the same COM check, so a malformed port gives 404 rather than a scale
    // lookup.
    if (auto port = match_com_path(url, "/api/scales/", "/weight"))
      return weight_route(*env.scale_manager, *port);
    if (auto port = match_com_path(url, "/api/scales/", "/diag")) {
      return diagnostics_route(*env.scale_manager, *port);
    }
  }
  if (method == "POST") {
    if (auto id = parse_session_path(url, "stop")) {
      ApiResponse stopped = handle_stop_detection(env.sessions, *id);
      return reply(std::move(stopped.body), stopped.status);
    }
  }
  return reply(std::string(kNotFoundBody), 404);
}

}  // namespace api_server
