// The audit record of a detection run, its JSON line and the append to the audit file.
#include "api_server/audit.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/file_io.hpp"
#include "platform/text.hpp"
#include "support/logger.hpp"
#include "support/utf8.hpp"

namespace api_server {

namespace {

constexpr std::string_view kTarget = "api_server::probe";

/// The first character of a text: one whole UTF-8 sequence, so a multi-byte initial is never cut.
std::string_view first_character(std::string_view text) {
  if (text.empty()) return text;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t len = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  } else if (lead >= 0xE0) {
    len = 3;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  }
  if (len > text.size() || !support::is_valid_utf8(text.substr(0, len))) len = 1;
  return text.substr(0, len);
}

}  // namespace

std::string ProbeReport::to_json() const {
  nlohmann::ordered_json params;
  params["baud"] = params_finales.baud;
  params["parity"] = params_finales.parity;
  params["data_bits"] = params_finales.data_bits;
  params["stop_bits"] = params_finales.stop_bits;
  nlohmann::ordered_json json;
  json["timestamp_inicio"] = timestamp_inicio;
  json["timestamp_fin"] = timestamp_fin;
  json["session_id"] = session_id;
  json["port"] = port;
  json["params_finales"] = std::move(params);
  json["protocolo_detectado"] = protocolo_detectado;
  json["confidence"] = confidence;
  json["metodo"] = metodo;
  json["status"] = status;
  // A port name with stray bytes keeps its record, with U+FFFD in their place.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string serial_params_short(const serial_core::SerialConfig& config) {
  std::string out = std::to_string(config.data_bits.number());
  const std::string_view parity = first_character(config.parity.text());
  if (parity.empty()) {
    out += 'N';
  } else if (parity.size() == 1 && parity[0] >= 'a' && parity[0] <= 'z') {
    out += static_cast<char>(parity[0] - 'a' + 'A');
  } else {
    out += parity;
  }
  const std::string_view stop = first_character(config.stop_bits.text());
  out += stop.empty() ? std::string_view("1") : stop;
  return out;
}

SerialParams serial_params_of(const serial_core::SerialConfig& config) {
  SerialParams params;
  params.baud = config.baud_rate;
  params.parity = serial_params_short(config);
  params.data_bits = config.data_bits.number();
  const std::string_view stop_text = config.stop_bits.text();
  const char first = stop_text.empty() ? '\0' : stop_text[0];
  params.stop_bits = first >= '0' && first <= '9' ? static_cast<std::uint8_t>(first - '0') : std::uint8_t{1};
  return params;
}

std::string_view audit_status_word(SessionState state) {
  switch (state) {
    case SessionState::Stopped:
      return "STOPPED";
    case SessionState::TimedOut:
      return "TIMED_OUT";
    case SessionState::Active:
    case SessionState::Completed:
      break;
  }
  return "COMPLETED";
}

std::string utc_timestamp() {
  return utc_timestamp(std::chrono::system_clock::now());
}

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(when)));
}

std::optional<std::string> append_probe_report(const ProbeReport& report, const std::string& path) {
  if (path.empty()) return std::nullopt;
  const std::filesystem::path parent = platform::utf8_path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      // The library's codes are errno values on both systems, so no OS error number is added.
      return fmt::format("create_dir_all({}): {}", platform::path_utf8_lossy(parent), ec.message());
    }
  }
  std::string line;
  try {
    line = report.to_json();
  } catch (const std::exception& e) {
    return fmt::format("serialize: {}", e.what());
  }
  // The line and its line feed go out in one write, so two workers that end together never
  // interleave their records.
  line += '\n';
  // The repair of a cut-short last line reads the file's last byte before it writes; another
  // worker's append in progress would look cut short and earn a stray line feed (a blank line).
  // Workers of this process therefore take turns.
  const platform::AppendStatus status = [&] {
    static std::mutex append_mutex;
    const std::lock_guard lock(append_mutex);
    return platform::append_record(path, line, '\n');
  }();
  if (status) return std::nullopt;
  const platform::AppendError& failure = status.error();
  if (failure.step == platform::AppendStep::kOpen) {
    return fmt::format("open({}): {}", path, failure.error.message);
  }
  return fmt::format("write: {}", failure.error.message);
}

void emit_probe_report(const ProbeSession& session, const std::string& port, const std::string& started_at,
                       const std::optional<serial_core::SerialConfig>& final_config,
                       const std::optional<std::string>& protocol, std::uint8_t confidence,
                       const std::string& audit_path) {
  ProbeReport report;
  report.session_id = session_id_text(session.id());
  report.status = std::string(audit_status_word(session.state()));
  if (final_config) report.params_finales = serial_params_of(*final_config);
  report.timestamp_inicio = started_at;
  report.timestamp_fin = utc_timestamp();
  report.port = port;
  report.confidence = confidence;
  report.protocolo_detectado = protocol ? *protocol : "UNKNOWN";
  report.metodo = "FASE_1_AUTO";
  if (auto error = append_probe_report(report, audit_path)) {
    support::logger::warn(kTarget, "audit emit failed (non-fatal): {}", *error);
  }
}

}  // namespace api_server
