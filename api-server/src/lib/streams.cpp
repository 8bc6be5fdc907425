// The health and weight event streams, each on a thread of its own.
#include "api_server/streams.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "api_server/api_response.hpp"
#include "api_server/routes.hpp"
#include "api_server/scale_routes.hpp"
#include "serial_core/scale_manager/health.hpp"
#include "support/logger.hpp"

namespace api_server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "api_server::streams";
constexpr auto kHealthTick = 1s;
constexpr auto kWeightTick = 200ms;
constexpr int kHealthResendAfter = 5;

// One frame in one write, then the flush; false once the client is gone.
bool send_frame(ConnectionWriter& writer, std::string_view event, const std::string& data) {
  const std::string frame = fmt::format("event: {}\ndata: {}\n\n", event, data);
  return writer.write(frame).ok() && writer.flush().ok();
}

// The data of one weight frame, or nothing when the scale manager's state could not be
// read in time: a frame then would claim "no scale" or "not found" for a scale that may
// well be there, so this tick sends nothing.
std::optional<nlohmann::json> weight_frame_data(const serial_core::ScaleManager& manager,
                                                const std::string& filter) {
  std::string port = filter;
  if (port.empty()) {
    const auto scales = manager.try_get_scales();
    if (!scales) return std::nullopt;
    for (const auto& scale : *scales) {
      if (scale.status == "connected") {
        port = scale.port;
        break;
      }
    }
    if (port.empty()) return nlohmann::json{{"status", "no_scale"}};
  }
  const auto lookup = manager.try_get_scale(port);
  if (lookup.lock_timeout) return std::nullopt;
  if (!lookup.scale) return nlohmann::json{{"port", port}, {"status", "not_found"}};
  return weight_object(*lookup.scale, port, manager.now());
}

}  // namespace

void serve_health_stream(HttpRequest request, const StreamShared& shared,
                         std::chrono::system_clock::time_point started) {
  support::logger::info(kTarget, "SSE: health client connected (total: {})", shared.sse_clients->load());
  auto writer = start_sse(request);
  std::string last_status;
  const auto send = [&](const serial_core::ServiceHealth& report) {
    last_status = report.status;
    // The report keeps its declared field order, so it is not turned into a generic object.
    const auto data =
        serial_core::to_json(report).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return send_frame(*writer, "health", data);
  };
  bool open = writer != nullptr;
  while (open) {
    int unchanged = 0;
    for (;;) {
      if (!shared.stop_signal->pause_while_running(*shared.running, kHealthTick)) {
        open = false;
        break;
      }
      auto report = shared.scale_manager->evaluate_health(started, std::string(kApiVersion));
      if (report.status != last_status) {
        open = send(report);
        break;
      }
      if (++unchanged >= kHealthResendAfter) {
        open = send(shared.scale_manager->evaluate_health(started, std::string(kApiVersion)));
        break;
      }
    }
  }
  const std::int32_t left = shared.sse_clients->fetch_sub(1) - 1;
  support::logger::info(kTarget, "SSE: health client disconnected (total: {})", left);
}

void serve_weight_stream(HttpRequest request, const std::string& filter, const StreamShared& shared) {
  support::logger::info(kTarget, "SSE: client connected (total: {}) for {}", shared.sse_clients->load(),
                        filter);
  auto writer = start_sse(request);
  bool open = writer != nullptr;
  while (open && shared.stop_signal->pause_while_running(*shared.running, kWeightTick)) {
    const auto data = weight_frame_data(*shared.scale_manager, filter);
    if (data) open = send_frame(*writer, "weight", compact_json(*data));
  }
  const std::int32_t left = shared.sse_clients->fetch_sub(1) - 1;
  support::logger::info(kTarget, "SSE: client disconnected (total: {}) from {}", left, filter);
}

}  // namespace api_server
