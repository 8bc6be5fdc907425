// The detection wizard's worker: tries the serial settings of the full candidate matrix on one
// port, judges what each setting captured, reports progress and writes the run's audit record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_server/balanzas.hpp"
#include "api_server/probe_session.hpp"
#include "api_server/session_store.hpp"
#include "serial_core/serial/serial_config.hpp"
#include "serial_core/serial/transport.hpp"

namespace api_server {

/// Gives the worker an open transport on the port with one setting applied, or nothing when
/// the port cannot be had. Called once per setting; the worker closes each transport it got.
using PortOpener = std::function<std::unique_ptr<serial_core::Transport>(
    const std::string& port, const serial_core::SerialConfig& config)>;

/// Bytes captured per setting before capturing stops (checked before each read).
inline constexpr std::size_t kProbeCaptureLimit = 4096;
/// Bytes of a capture shown in its progress event.
inline constexpr std::size_t kProbeShownBytes = 256;
/// A setting counts as detected above this confidence.
inline constexpr std::uint8_t kProbeDetectedAbove = 64;
/// The listen window the service's worker uses.
inline constexpr std::chrono::milliseconds kProbeListenWindow{3000};

/// The run's windows and matrix, and its outside stop; the defaults are the service's.
struct ProbeOptions {
  std::chrono::milliseconds read_timeout{100};
  /// The read window after each probe command.
  std::chrono::milliseconds command_window{800};
  /// The settings tried, in order; the level-5 candidate matrix when left empty.
  std::vector<serial_core::SerialConfig> settings;
  /// The API server's run flag: once it reads false the run stops its session and ends. None:
  /// only the session's own state and deadline end the run early.
  RunFlag running;
};

/// The worker thread's body: `run_probe` with the job's store, session, port and audit path, the
/// service's listen window and an opener that keeps the port open for the whole run.
void probe_thread_main(ProbeJob job);

/// One detection run on `port`. Before every setting and during every read window it looks at
/// the session's state, its deadline (start plus maximum duration, which the run enforces itself
/// by timing the session out) and the run flag; any of them ends the run. Writes exactly one
/// audit record.
/// Thread safety: runs on the caller's thread; touches the session only through the store and
/// short holds of the session's lock.
void run_probe(SessionStore store, const std::shared_ptr<ProbeSession>& session, const std::string& port,
               std::chrono::milliseconds listen, PortOpener opener, const std::string& audit_path,
               const ProbeOptions& options = {});

/// A new port opened with the name and settings, as a serial transport; nothing when the open
/// fails (the port logs why).
[[nodiscard]] std::unique_ptr<serial_core::Transport> open_probe_port(
    const std::string& port, const serial_core::SerialConfig& config);

/// An opener that opens the port at its first call and keeps it open across calls: each later
/// setting is applied to the open port in place (reopened only when that fails), and the
/// transports it hands out only lend the port, so closing one ends a setting without releasing
/// the device. The port is released when the opener and every transport it gave are gone.
/// Holding the port between settings keeps a scan pass from opening it in the middle of a run.
[[nodiscard]] PortOpener keep_open_probe_port();

/// Each byte as two upper-case hexadecimal digits.
[[nodiscard]] std::vector<std::string> hex_byte_list(std::string_view bytes);
/// The confidence, 0 to 100, that a capture no recogniser claimed is a scale's text output.
[[nodiscard]] std::uint8_t generic_capture_confidence(std::string_view capture);
/// "9600 8N1": baud rate, a space, data bits, the parity's initial (N when empty), stop bits.
[[nodiscard]] std::string combination_text(const serial_core::SerialConfig& config);

}  // namespace api_server
