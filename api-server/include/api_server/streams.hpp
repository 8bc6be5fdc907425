// The health and weight event streams: one thread per client, frames until the server
// stops or the client goes away.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api_server/balanzas.hpp"
#include "api_server/http_server.hpp"
#include "api_server/stop_signal.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"

namespace api_server {

/// What every stream thread holds while it runs.
struct StreamShared {
  std::shared_ptr<serial_core::ScaleManager> scale_manager;
  RunFlag running;
  StreamCounter sse_clients;
  std::shared_ptr<StopSignal> stop_signal;
};

/// "/events/health": the health report at once when its status changes, else every fifth
/// second. Lowers the stream counter by one when it ends.
void serve_health_stream(HttpRequest request, const StreamShared& shared,
                         std::chrono::system_clock::time_point started);

/// The weight of the scale on `filter` (or of the first connected scale when `filter` is
/// empty) every 200 ms. Lowers the stream counter by one when it ends.
void serve_weight_stream(HttpRequest request, const std::string& filter, const StreamShared& shared);

}  // namespace api_server
