// The audit file of the detection wizard: one JSON line per detection run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_server/probe_session.hpp"
#include "serial_core/serial/serial_config.hpp"

namespace api_server {

/// The serial setting a run ended on, as the audit record writes it.
struct SerialParams {
  std::uint32_t baud = 0;
  /// The short text of the whole setting (for example 8N1), not the parity's name.
  std::string parity;
  std::uint8_t data_bits = 0;
  std::uint8_t stop_bits = 0;

  friend bool operator==(const SerialParams&, const SerialParams&) = default;
};

/// One audit record; the members are in the order of the keys in the file.
struct ProbeReport {
  std::string timestamp_inicio;
  std::string timestamp_fin;
  std::string session_id;
  std::string port;
  SerialParams params_finales;
  std::string protocolo_detectado;
  std::uint8_t confidence = 0;
  std::string metodo;
  std::string status;

  /// One compact JSON object with the keys in declared order, `params_finales` nested.
  /// Throws nlohmann's exceptions when the record cannot be serialised.
  [[nodiscard]] std::string to_json() const;
};

/// Data bits, the parity's initial (upper-cased when a-z, N when empty) and the stop bits'
/// first character (1 when empty), run together: 8N1, 7E1, 8N2.
[[nodiscard]] std::string serial_params_short(const serial_core::SerialConfig& config);

/// The setting as the record writes it; the stop bits are the first character's digit value, or 1.
[[nodiscard]] SerialParams serial_params_of(const serial_core::SerialConfig& config);

/// "COMPLETED" for Active and Completed, "STOPPED", "TIMED_OUT".
[[nodiscard]] std::string_view audit_status_word(SessionState state);

/// A wall-clock time as UTC text "%Y-%m-%dT%H:%M:%SZ" (now when no time is given).
[[nodiscard]] std::string utc_timestamp();
[[nodiscard]] std::string utc_timestamp(std::chrono::system_clock::time_point when);

/// Appends the record as one line to the file at the UTF-8 `path`, creating missing folders and
/// the file. Nothing on success or for an empty path (the audit is off); otherwise the error text.
/// The line goes out in one write to a file opened for appending, so records of workers that end
/// together do not interleave, and a line cut short by an earlier failed write is ended before
/// the new one.
/// Thread safety: any thread; appends of this process take turns, and the file is opened and
/// closed per record.
[[nodiscard]] std::optional<std::string> append_probe_report(const ProbeReport& report,
                                                             const std::string& path);

/// Builds the record of a finished run from the session's id and state (read under its lock),
/// the run's start time text, the final setting, protocol and confidence, and appends it; a
/// failure is logged at Warn and goes no further.
/// Thread safety: any thread; the session's lock is not held during the file work.
void emit_probe_report(const ProbeSession& session, const std::string& port, const std::string& started_at,
                       const std::optional<serial_core::SerialConfig>& final_config,
                       const std::optional<std::string>& protocol, std::uint8_t confidence,
                       const std::string& audit_path);

}  // namespace api_server
