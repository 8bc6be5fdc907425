// What every route answers, the cross-origin headers, the API's time text and the
// head of an event stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api_server/http_server.hpp"

namespace api_server {

/// A routed reply: the server loop sends it with Content-Type "application/json" first,
/// then `headers` in their order.
struct ApiResponse {
  std::string body;
  HttpHeaders headers;
  std::uint16_t status = 200;
};

/// A fresh list of the three cross-origin pairs, in their fixed order.
[[nodiscard]] HttpHeaders cors_headers();

/// "%Y-%m-%dT%H:%M:%SZ" of a UTC time, e.g. "2026-12-14T09:05:07Z".
[[nodiscard]] std::string format_utc_timestamp(std::chrono::system_clock::time_point time);

/// Sends the event-stream head (200, text/event-stream, no-cache, the cross-origin pairs)
/// through the server's upgrade and hands back the raw connection for the frames.
[[nodiscard]] std::unique_ptr<ConnectionWriter> start_sse(HttpRequest& request);

}  // namespace api_server
