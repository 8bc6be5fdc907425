// The shared pieces of every reply: cross-origin headers, time text, event-stream head.
#include "api_server/api_response.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace api_server {

// Lets a page from any origin call the GET and POST routes with a Content-Type header; every route
// reply and stream start carries these.
HttpHeaders cors_headers() {
  return {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type"},
  };
}

// Flooring drops the fraction, so 12:00:05.999 prints as 12:00:05 followed by Z.
std::string format_utc_timestamp(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", seconds);
}

// The stream loops treat a null writer from the upgrade as a stream that is already closed.
std::unique_ptr<ConnectionWriter> start_sse(HttpRequest& request) {
  HttpHeaders headers{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  for (auto& pair : cors_headers()) headers.push_back(std::move(pair));
  return request.upgrade("sse", 200, headers);
}

}  // namespace api_server
