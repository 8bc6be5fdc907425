// The scale routes (list, weight, diagnostics) and the weight object and link rule they
// share with the weight stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api_server/api_response.hpp"
#include "serial_core/scale_manager/managed_scale.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"

namespace api_server {

/// A reading older than this many milliseconds is stale.
inline constexpr std::int64_t kStaleAfterMs = 5000;

/// Whole milliseconds from `stamp` to `now`, truncated toward zero; negative for a stamp
/// in the future.
[[nodiscard]] std::int64_t weight_age_ms(std::chrono::system_clock::time_point stamp,
                                         std::chrono::system_clock::time_point now);

/// "ok" (connected, fresh, no hard errors), "degraded" (connected otherwise) or "down".
[[nodiscard]] std::string link_state(std::string_view status, std::int64_t age_ms, std::uint32_t hard_errors);

/// Two upper-case hex digits and a space per byte: "41 0D ".
[[nodiscard]] std::string hex_dump_spaced(std::string_view bytes);

/// Bytes 32..126 as themselves, every other byte as ".".
[[nodiscard]] std::string printable_ascii(std::string_view bytes);

/// A scale's entry in the scale list.
[[nodiscard]] nlohmann::json port_config_json(const serial_core::ManagedScale& scale);

/// The ten-key weight object of `scale` under the name `port` at `now`; "status" is the
/// scale's own status text.
[[nodiscard]] nlohmann::json weight_object(const serial_core::ManagedScale& scale, const std::string& port,
                                           std::chrono::system_clock::time_point now);

/// The reply of a route that could not read the scale manager's state in time.
[[nodiscard]] ApiResponse state_lock_timeout_response();

/// GET /api/scales.
[[nodiscard]] ApiResponse scale_list_route(const serial_core::ScaleManager& manager);
/// GET /api/scales/{port}/weight.
[[nodiscard]] ApiResponse weight_route(const serial_core::ScaleManager& manager, const std::string& port);
/// GET /api/scales/{port}/diag.
[[nodiscard]] ApiResponse diagnostics_route(const serial_core::ScaleManager& manager,
                                            const std::string& port);

}  // namespace api_server
