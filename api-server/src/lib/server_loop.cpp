// The server thread: receives one request at a time, checks its Host, hands event streams
// to threads of their own and everything else to the route dispatcher.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "api_server/api_server.hpp"
#include "api_server/routes.hpp"
#include "api_server/streams.hpp"
#include "platform/text.hpp"
#include "platform/thread_name.hpp"
#include "support/logger.hpp"
#include "support/utf8.hpp"

namespace api_server {
namespace {

constexpr std::string_view kTarget = "api_server";

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A browser that was lured to a rebound name sends that name as Host; only the loopback
// names this server is reached by are served.
bool is_loopback_host(std::string_view host) {
  const auto colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  if (colon != std::string_view::npos && !all_digits(host.substr(colon + 1))) return false;
  return name == "127.0.0.1" || equals_ignore_case(name, "localhost");
}

bool is_plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

HttpHeaders json_headers(HttpHeaders pairs) {
  HttpHeaders headers{{"Content-Type", "application/json"}};
  for (auto& pair : pairs) {
    if (is_plain_ascii(pair.first) && is_plain_ascii(pair.second)) headers.push_back(std::move(pair));
  }
  return headers;
}

// The loop's own error replies: compact JSON of a generic object.
void reply_error(HttpRequest& request, std::uint16_t status, std::string_view message) {
  request.respond(status, json_headers(cors_headers()), compact_json(nlohmann::json{{"error", message}}));
}

void reply_too_many_streams(HttpRequest& request, bool json_type) {
  HttpHeaders headers = cors_headers();
  if (json_type) headers.emplace_back("Content-Type", "application/json");
  request.respond(429, headers,
                  compact_json(nlohmann::json{{"error", "Too many SSE connections"}, {"max", 10}}));
}

// Takes one place in the stream table; false when all are taken.
bool reserve_stream(std::atomic<std::int32_t>& counter) {
  std::int32_t current = counter.load();
  while (current < kMaxSseClients) {
    if (counter.compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

class RequestLoop {
 public:
  explicit RequestLoop(ServerLoopContext& context)
      : c_(context),
        streams_{c_.scale_manager, c_.running, c_.sse_clients, c_.stop_signal},
        env_{c_.scale_manager, c_.config, c_.sessions, c_.started, c_.threads, c_.running} {}

  void handle(HttpRequest request) {
    if (!host_allowed(request)) return;
    const std::string url = request.url();
    const std::string& method = request.method();
    std::optional<std::string> body;
    if (method == "POST") {
      body = read_post_body(request);
    } else if (method == "GET" && start_stream_if_any(request, url)) {
      return;
    }
    (void)c_.sessions.expire_stale();
    ApiResponse response = route_request(method, url, body, env_);
    request.respond(response.status, json_headers(std::move(response.headers)), std::move(response.body));
  }

 private:
  // 400 for a request that names two hosts, 403 for one that names a host other than
  // loopback; a request without Host (an HTTP/1.0 tool) is served.
  static bool host_allowed(HttpRequest& request) {
    int hosts = 0;
    std::string host;
    for (const auto& [name, value] : request.headers()) {
      if (!equals_ignore_case(name, "Host")) continue;
      ++hosts;
      host = value;
    }
    if (hosts > 1) {
      reply_error(request, 400, "Multiple Host headers");
      return false;
    }
    if (hosts == 1 && !is_loopback_host(host)) {
      reply_error(request, 403, "Forbidden host");
      return false;
    }
    return true;
  }

  bool start_stream_if_any(HttpRequest& request, const std::string& url) {
    if (auto id = parse_session_path(url, "stream")) {
      start_progress_stream(request, *id);
      return true;
    }
    if (auto id = parse_session_path(url, "live")) {
      auto port = c_.sessions.session_port(*id);
      if (!port) {
        request.respond(404, cors_headers(), compact_json(nlohmann::json{{"error", "Unknown session"}}));
        return true;
      }
      start_weight_stream(request, std::move(*port));
      return true;
    }
    if (auto port = match_com_path(url, "/events/scales/", "/weight")) {
      start_weight_stream(request, std::move(*port));
      return true;
    }
    if (url == "/events/weight") {
      start_weight_stream(request, std::string());
      return true;
    }
    if (url == "/events/health") {
      if (!reserve_stream(*c_.sse_clients)) {
        reply_too_many_streams(request, true);
        return true;
      }
      spawn(request, "sse_health", [shared = streams_, started = c_.started](HttpRequest r) {
        serve_health_stream(std::move(r), shared, started);
      });
      return true;
    }
    return false;
  }

  void start_weight_stream(HttpRequest& request, std::string filter) {
    if (!reserve_stream(*c_.sse_clients)) {
      reply_too_many_streams(request, true);
      return;
    }
    spawn(request, "sse_weight", [shared = streams_, filter = std::move(filter)](HttpRequest r) {
      serve_weight_stream(std::move(r), filter, shared);
    });
  }

  void start_progress_stream(HttpRequest& request, const SessionId& id) {
    if (!reserve_stream(*c_.sse_clients)) {
      reply_too_many_streams(request, false);
      return;
    }
    spawn(request, "sse_progress",
          [sessions = c_.sessions, id, running = c_.running, counter = c_.sse_clients](HttpRequest r) {
            serve_progress_stream(std::move(r), sessions, id, running, counter);
          });
  }

  // Runs `body` with the request on a counted thread named `name`. When no thread can be
  // started the place in the stream table is given back and the client hears 503 instead of
  // nothing.
  template <class Body>
  void spawn(HttpRequest& request, std::string_view name, Body body) {
    auto held = std::make_shared<std::optional<HttpRequest>>(std::move(request));
    const bool started = c_.threads->spawn([held, name, body = std::move(body)]() mutable {
      platform::set_current_thread_name(name);
      HttpRequest r = std::move(**held);
      held->reset();
      body(std::move(r));
    });
    if (started) return;
    c_.sse_clients->fetch_sub(1);
    if (*held) reply_error(**held, 503, "Could not start stream");
  }

  ServerLoopContext& c_;
  StreamShared streams_;
  RouteEnv env_;
};

}  // namespace

std::string read_post_body(HttpRequest& request) {
  BodyRead read = request.read_body(kMaxPostBody);
  // A read error keeps what arrived; text that is not UTF-8 is no body at all.
  return support::is_valid_utf8(read.bytes) ? std::move(read.bytes) : std::string();
}

void run_server_loop(ServerLoopContext context) {
  platform::set_current_thread_name("api_server");
  support::logger::info(kTarget, "API server starting on localhost:{}", context.config->api_port);
  {
    RequestLoop loop(context);
    while (context.running->load()) {
      auto received = context.server->receive(std::chrono::milliseconds(100));
      if (!received) break;
      if (!received.value()) continue;
      loop.handle(std::move(*received.value()));
    }
  }
  support::logger::info(kTarget, "API server stopped");
}

}  // namespace api_server
