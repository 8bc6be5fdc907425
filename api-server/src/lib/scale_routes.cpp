// The scale routes: the list of attached scales, one scale's weight and its diagnostics.
#include "api_server/scale_routes.hpp"

#include <cmath>
#include <utility>

#include "api_server/routes.hpp"
#include "support/logger.hpp"

namespace api_server {
namespace {

constexpr std::string_view kTarget = "api_server::scale_routes";

// JSON has no NaN or infinity, so a reading like that is sent as null.
nlohmann::json weight_value(double weight) {
  if (!std::isfinite(weight)) return nullptr;
  return weight;
}

ApiResponse reply(const nlohmann::json& body, std::uint16_t status) {
  return {.body = pretty_json(body), .headers = cors_headers(), .status = status};
}

// Keeps the success shape, with unit kg and weight null, so a client reads the same keys either
// way.
nlohmann::json weight_error(const std::string& error, const std::string& port,
                            std::chrono::system_clock::time_point now) {
  return {{"error", error}, {"port", port},     {"status", "error"}, {"timestamp", format_utc_timestamp(now)},
          {"unit", "kg"},   {"weight", nullptr}};
}

}  // namespace

// Negative when the stamp is later than now; callers decide how to treat that.
std::int64_t weight_age_ms(std::chrono::system_clock::time_point stamp,
                           std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - stamp).count();
}

// Any status other than "connected" is down whatever the age; an age equal to kStaleAfterMs is
// still ok, one millisecond more or one hard error makes it degraded.
std::string link_state(std::string_view status, std::int64_t age_ms, std::uint32_t hard_errors) {
  if (status != "connected") return "down";
  return age_ms <= kStaleAfterMs && hard_errors == 0 ? "ok" : "degraded";
}

// Two uppercase digits and a space per byte, so "\x01A" gives "01 41 " with a trailing space.
std::string hex_dump_spaced(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
    out += ' ';
  }
  return out;
}

// Control bytes, DEL and bytes above 126 become '.', and the length stays the same, so each
// character lines up with its hex pair.
std::string printable_ascii(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b > 126) c = '.';
  }
  return out;
}

nlohmann::json port_config_json(const serial_core::ManagedScale& scale) {
  return {{"baud_rate", scale.config.baud_rate},
          {"data_bits", scale.config.data_bits.number()},
          {"parity", std::string(scale.config.parity.text())},
          {"port", scale.port},
          {"status", scale.status},
          {"stop_bits", std::string(scale.config.stop_bits.text())}};
}

// age_ms is clamped at 0 for display, but link and stale use the raw age; overload is the inverse
// of in_range, and an empty unit defaults to kg.
nlohmann::json weight_object(const serial_core::ManagedScale& scale, const std::string& port,
                             std::chrono::system_clock::time_point now) {
  const std::int64_t age = weight_age_ms(scale.weight_timestamp, now);
  const auto& reading = scale.last_reading;
  return {
      {"age_ms", age < 0 ? 0 : age},
      {"link", link_state(scale.status, age, scale.consecutive_hard_errors)},
      {"overload", !reading.in_range},
      {"port", port},
      {"stable", reading.stable},
      {"stale", age > kStaleAfterMs},
      {"status", scale.status},
      {"timestamp", format_utc_timestamp(scale.weight_timestamp)},
      {"unit", reading.unit.empty() ? std::string("kg") : reading.unit},
      {"weight", weight_value(reading.weight)},
  };
}

ApiResponse state_lock_timeout_response() {
  return reply(nlohmann::json{{"error", "state lock timeout"}}, 503);
}

ApiResponse scale_list_route(const serial_core::ScaleManager& manager) {
  const auto scales = manager.try_get_scales();
  // An empty list would claim that no scale is attached.
  if (!scales) return state_lock_timeout_response();
  nlohmann::json body = nlohmann::json::array();
  for (const auto& scale : *scales) body.push_back(port_config_json(scale));
  support::logger::debug(kTarget, "GET /api/scales served ({} scales)", scales->size());
  return reply(body, 200);
}

// 404 for an unknown port and 503 for a disconnected one. On success the status copied from the
// scale is overwritten with "ok", and every outcome is logged.
ApiResponse weight_route(const serial_core::ScaleManager& manager, const std::string& port) {
  const auto lookup = manager.try_get_scale(port);
  ApiResponse response;
  if (lookup.lock_timeout) {
    response = state_lock_timeout_response();
  } else if (!lookup.scale) {
    response = reply(weight_error(fmt::format("Scale not found on {}", port), port, manager.now()), 404);
  } else if (lookup.scale->status != "connected") {
    response = reply(weight_error("Scale disconnected", port, manager.now()), 503);
  } else {
    nlohmann::json body = weight_object(*lookup.scale, port, manager.now());
    body["status"] = "ok";
    response = reply(body, 200);
  }
  support::logger::debug(kTarget, "GET /api/scales/{}/weight served", port);
  return response;
}

// Unlike the weight route, this answers for a disconnected scale too, so its counters and last raw
// bytes can be read while the link is down.
ApiResponse diagnostics_route(const serial_core::ScaleManager& manager, const std::string& port) {
  const auto lookup = manager.try_get_scale(port);
  if (lookup.lock_timeout) return state_lock_timeout_response();
  if (!lookup.scale) return reply(nlohmann::json{{"error", "Scale not found"}, {"port", port}}, 404);
  const auto& scale = *lookup.scale;
  const nlohmann::json body{
      {"consecutive_empty_count", scale.consecutive_empty_count},
      {"consecutive_hard_errors", scale.consecutive_hard_errors},
      {"driver_id", scale.driver_id},
      {"is_synth_driver", scale.driver_id.size() > 10 && scale.driver_id.starts_with("auto.synth.")},
      {"last_raw_hex", hex_dump_spaced(scale.last_raw)},
      {"last_raw_line_size", scale.last_raw.size()},
      {"last_raw_printable", printable_ascii(scale.last_raw)},
      {"last_raw_timestamp", format_utc_timestamp(scale.last_raw_timestamp)},
      {"port", port},
      {"read_empty_count", scale.read_empty_count},
      {"read_ok_count", scale.read_ok_count},
      {"read_parse_fail_count", scale.read_parse_fail_count},
      {"scanning", manager.is_scanning()},
      {"status", scale.status},
      {"unit", scale.last_reading.unit},
      {"weight", weight_value(scale.last_reading.weight)},
      {"weight_timestamp", format_utc_timestamp(scale.weight_timestamp)},
  };
  return reply(body, 200);
}

}  // namespace api_server
