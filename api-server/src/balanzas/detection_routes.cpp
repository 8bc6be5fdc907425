// The wizard's plain routes: the serial-port list, starting and stopping a detection session.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <variant>

#include "api_server/balanzas.hpp"
#include "serial_core/serial/port_enumeration.hpp"
#include "support/logger.hpp"

namespace api_server {

namespace {

constexpr std::string_view kTarget = "api_server::balanzas";
using Json = nlohmann::json;

std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

ApiResponse json_error_response(std::uint16_t status, const std::string& message) {
  return {.body = pretty(Json{{"error", message}}), .headers = {}, .status = status};
}

ApiResponse json_created_response(const Json& value) {
  return {.body = pretty(value), .headers = {}, .status = 201};
}

/// The parser keeps its containers on a stack of its own, but releasing a deep document is
/// recursive; a request body has no business nesting deeper than this.
constexpr int kMaxJsonDepth = 64;

/// Thrown by the parse callback when a body nests deeper than `kMaxJsonDepth`.
struct TooDeep : std::exception {
  [[nodiscard]] const char* what() const noexcept override { return "nesting deeper than 64 levels"; }
};

/// The body as a JSON document, or the reader's description of why it is none.
std::variant<Json, std::string> parse_body(const std::string& body) {
  // The reader skips a UTF-8 byte-order mark and takes a NUL byte for the end of its input,
  // so it would accept a body that is not exactly one JSON value; both are refused here.
  if (body.starts_with("\xEF\xBB\xBF"))
    return std::string("byte-order mark at byte 1; expected a JSON value");
  try {
    Json document = Json::parse(body, [](int depth, Json::parse_event_t event, Json& /*parsed*/) {
      // `depth` counts the containers around the one that starts here.
      if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
          depth >= kMaxJsonDepth) {
        throw TooDeep{};
      }
      return true;
    });
    // A NUL inside the value fails the parse; one that the parse took for the end of the
    // input stands after the value.
    if (const auto nul = body.find('\0'); nul != std::string::npos) {
      return fmt::format("NUL byte at byte {} after the JSON value; expected end of input", nul + 1);
    }
    return std::variant<Json, std::string>(std::in_place_index<0>, std::move(document));
  } catch (const Json::exception& e) {
    return std::string(e.what());
  } catch (const TooDeep& e) {
    return std::string(e.what());
  }
}

/// The maximum duration a start request asks for: a non-negative integer `timeout_ms`, clamped
/// while still in milliseconds so that a huge count means the longest duration rather than an
/// overflow; anything else means the longest duration.
std::chrono::nanoseconds requested_duration(const Json& document) {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kMaxSessionDuration).count());
  const auto it = document.find("timeout_ms");
  if (it == document.end()) return kMaxSessionDuration;
  std::uint64_t ms = 0;
  if (it->is_number_unsigned()) {
    ms = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    ms = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return kMaxSessionDuration;
  }
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kMaxMs)));
}

/// ASCII upper case; other bytes unchanged.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

/// The COM port a request names, upper-cased: "COM" and 1 to 3 digits without a leading zero.
/// Nothing for any other text, so device paths, pipes and the like are never opened.
std::optional<std::string> com_port_name(std::string_view requested) {
  std::string name = ascii_upper(requested);
  if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0 || name[3] == '0')
    return std::nullopt;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  }
  return name;
}

}  // namespace

ApiResponse handle_list_ports(const serial_core::ScaleManager& manager) {
  const auto ports = serial_core::list_ports_no_test_devices();
  std::set<std::string> in_use;
  for (const auto& scale : manager.get_scales()) {
    if (scale.status == "connected") in_use.insert(scale.port);
  }
  Json list = Json::array();
  for (const auto& port : ports) {
    // Only ports the start route accepts are offered, so every listed port can be probed.
    if (!com_port_name(port.port_name)) {
      support::logger::debug(kTarget,
                             "GET /api/balanzas/ports: {} skipped (not a port name the wizard accepts)",
                             port.port_name);
      continue;
    }
    list.push_back(Json{{"port_name", port.port_name},
                        {"descriptor_os", port.describe()},
                        {"state", in_use.contains(port.port_name) ? "in_use" : "available"}});
  }
  support::logger::debug(kTarget, "GET /api/balanzas/ports served ({} ports)", list.size());
  return {.body = pretty(list), .headers = {}, .status = 200};
}

StartDetection handle_start_detection(const std::optional<std::string>& body,
                                      const serial_core::ScaleManager& manager, const SessionStore& sessions,
                                      const std::string& audit_path) {
  if (!body || body->empty()) {
    return {json_error_response(400, "Request body required: {port, timeout_ms?}"), std::nullopt};
  }
  auto parsed = parse_body(*body);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    return {json_error_response(400, fmt::format("Invalid JSON: {}", *error)), std::nullopt};
  }
  const Json& document = std::get<Json>(parsed);
  const Json* port_value = nullptr;
  if (document.is_object()) {
    const auto it = document.find("port");
    if (it != document.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      port_value = &*it;
  }
  if (port_value == nullptr) {
    return {json_error_response(400, "Field `port` is required (string, non-empty)"), std::nullopt};
  }
  const auto port = com_port_name(port_value->get_ref<const std::string&>());
  if (!port) return {json_error_response(400, "Invalid port name"), std::nullopt};

  for (const auto& scale : manager.get_scales()) {
    if (scale.status == "connected" && ascii_upper(scale.port) == *port) {
      return {json_error_response(409, fmt::format("Port {} is already in use by a connected scale", *port)),
              std::nullopt};
    }
  }

  SessionStore store = sessions;
  BoundedCreate created = store.create_bounded(*port, requested_duration(document), kMaxActiveSessions);
  if (created.refused == CreateRefusal::kPortBusy) {
    return {json_error_response(
                409, fmt::format("Port {} is already being probed by another detection session", *port)),
            std::nullopt};
  }
  if (created.refused == CreateRefusal::kTooMany) {
    return {json_error_response(
                429, fmt::format("Too many active detection sessions (max {})", kMaxActiveSessions)),
            std::nullopt};
  }
  const auto& session = created.session;
  const std::string id = session_id_text(session->id());
  const std::string_view state = session_state_name(session->state());
  support::logger::info(kTarget, "POST /api/balanzas/detect \xE2\x80\x94 session {} opened on {}", id, *port);
  const Json reply{{"port", *port},
                   {"session_id", id},
                   {"started_at", format_utc_timestamp(std::chrono::system_clock::now())},
                   {"status", state}};
  return {
      json_created_response(reply),
      ProbeJob{
          .port = *port, .audit_path = audit_path, .store = store, .session = session, .running = nullptr}};
}

ApiResponse handle_stop_detection(const SessionStore& sessions, const SessionId& id) {
  SessionStore store = sessions;
  const std::string id_text = session_id_text(id);
  const auto session = store.get(id);
  if (!session) return json_error_response(404, fmt::format("Unknown session {}", id_text));
  const bool was_active = store.stop(id);
  const std::string_view state = session_state_name(session->state());
  support::logger::info(kTarget, "POST /api/balanzas/detect/{}/stop \xE2\x80\x94 was_active={} now status={}",
                        id_text, was_active, state);
  const Json reply{
      {"port", session->port()}, {"session_id", id_text}, {"status", state}, {"was_active", was_active}};
  return {.body = pretty(reply), .headers = {}, .status = 200};
}

std::optional<SessionId> parse_session_path(std::string_view path, std::string_view suffix) {
  constexpr std::string_view kPrefix = "/api/balanzas/detect/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view rest = path.substr(kPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash != 36 || rest.substr(slash + 1) != suffix) return std::nullopt;
  SessionId id{};
  std::size_t byte = 0;
  int high = -1;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = rest[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    if (value < 0) return std::nullopt;
    if (high < 0) {
      high = value;
    } else {
      id.data[byte++] = static_cast<std::uint8_t>(high * 16 + value);
      high = -1;
    }
  }
  return id;
}

}  // namespace api_server
