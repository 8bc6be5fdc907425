// The route dispatcher: every request that is not an event stream, answered without
// touching a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_server/api_response.hpp"
#include "api_server/balanzas.hpp"
#include "api_server/session_store.hpp"
#include "api_server/thread_group.hpp"
#include "serial_core/config/config.hpp"
#include "serial_core/scale_manager/managed_scale.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"

namespace api_server {

/// The version text the API reports.
inline constexpr std::string_view kApiVersion = "2.2.0.0";

/// What a routed request may reach besides its own method, URL and body.
struct RouteEnv {
  std::shared_ptr<serial_core::ScaleManager> scale_manager;
  std::shared_ptr<const serial_core::Config> config;
  SessionStore sessions;
  std::chrono::system_clock::time_point started;
  /// Where detection workers run, and the run flag they watch.
  std::shared_ptr<ThreadGroup> workers;
  RunFlag running;
};

/// Answers one request; never fails. `body` is present for POST only. Every reply carries
/// the three cross-origin pairs.
/// Thread safety: called from the server thread only.
[[nodiscard]] ApiResponse route_request(std::string_view method, std::string_view url,
                                        const std::optional<std::string>& body, const RouteEnv& env);

/// Scales whose driver id begins with "auto.synth.".
[[nodiscard]] std::size_t count_synth_drivers(const std::vector<serial_core::ManagedScale>& scales);

/// Entries of `folder` named "_synth_*.json"; 0 when the folder cannot be read.
[[nodiscard]] std::size_t count_pending_synth_files(const std::string& folder);

/// The port name of `prefix` + "COM" + one or more ASCII digits + `suffix`, when `url`
/// is exactly that; checked by hand, in time linear in the URL.
[[nodiscard]] std::optional<std::string> match_com_path(std::string_view url, std::string_view prefix,
                                                        std::string_view suffix);

/// Pretty JSON text (two-space indent) and compact JSON text; invalid UTF-8 in strings is
/// replaced rather than thrown on.
[[nodiscard]] std::string pretty_json(const nlohmann::json& value);
[[nodiscard]] std::string compact_json(const nlohmann::json& value);

}  // namespace api_server
