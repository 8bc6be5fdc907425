// The detection run: the settings of the matrix in order, the capture of each, its judgement,
// the progress events and the audit record.
#include "api_server/probe_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <thread>
#include <utility>

#include "api_server/audit.hpp"
#include "api_server/protocol_recognisers.hpp"
#include "api_server/scale_routes.hpp"
#include "serial_core/detection/scale_detector.hpp"
#include "support/logger.hpp"

namespace api_server {

namespace {

constexpr std::string_view kTarget = "api_server::probe";
using Clock = ProbeSession::Clock;

/// The scan level of the candidate matrix the wizard walks: every rate and framing.
constexpr std::uint32_t kProbeScanLevel = 5;

/// The request commands of common scale protocols, sent in this order while a port stays silent.
constexpr std::array<std::string_view, 4> kProbeCommands = {"SI\r\n", "\x05", "W\r\n", "P\r\n"};

/// What ends a run early: its session left Active, its deadline passed, or the service stops.
class RunGuard {
 public:
  RunGuard(SessionStore& store, const std::shared_ptr<ProbeSession>& session, RunFlag running)
      : store_(store), session_(session), running_(std::move(running)) {
    const auto limit = Clock::time_point::max() - session->started();
    deadline_ = session->max_duration() >= limit ? Clock::time_point::max()
                                                 : session->started() + session->max_duration();
  }

  /// True while the run may go on; cheap enough to ask before every read.
  [[nodiscard]] bool may_continue() const {
    return (!running_ || running_->load()) && Clock::now() < deadline_ &&
           session_->state() == SessionState::Active;
  }

  /// Settles why the run can no longer go on in the session itself (a service stop stops the
  /// session, a passed deadline times it out), then answers whether the session is still Active.
  bool settle() {
    if (running_ && !running_->load()) store_.stop(session_->id());
    const auto now = Clock::now();
    if (now >= deadline_) store_.time_out(session_->id(), now);
    return session_->state() == SessionState::Active;
  }

  /// The earlier of `until` and the session's deadline.
  [[nodiscard]] Clock::time_point cut(Clock::time_point until) const { return std::min(until, deadline_); }

 private:
  SessionStore& store_;
  const std::shared_ptr<ProbeSession>& session_;
  RunFlag running_;
  Clock::time_point deadline_;
};

/// Reads into the capture until `until` (cut to the session's deadline), the capture limit, or
/// the run's end; each read waits at most the read time-out (or the time left).
void read_window(serial_core::Transport& transport, serial_core::Bytes& capture, Clock::time_point until,
                 const RunGuard& guard, const ProbeOptions& options) {
  const auto deadline = guard.cut(until);
  std::array<std::uint8_t, 512> buffer{};
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline || capture.size() >= kProbeCaptureLimit || !guard.may_continue()) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const auto wait = std::min(options.read_timeout, left);
    const auto got = transport.read_bytes(buffer, wait);
    if (got.ok() && got.value() > 0) {
      capture.append(reinterpret_cast<const char*>(buffer.data()), got.value());
    } else if (!got.ok()) {
      // A failing device (an adapter pulled out) fails every read at once; waiting out the read
      // time-out keeps the window from spinning.
      std::this_thread::sleep_for(wait);
    }
  }
}

/// Listens for the listen window, then, while nothing came, sends the probe commands in order,
/// each followed by its read window.
serial_core::Bytes capture_setting(serial_core::Transport& transport, std::chrono::milliseconds listen,
                                   const RunGuard& guard, const ProbeOptions& options) {
  serial_core::Bytes capture;
  read_window(transport, capture, Clock::now() + listen, guard, options);
  for (const std::string_view command : kProbeCommands) {
    if (!capture.empty() || !guard.may_continue()) break;
    // A failed or short write is neither repeated nor reported: the window shows what came back.
    (void)transport.write_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(command.data()), command.size()));
    read_window(transport, capture, Clock::now() + options.command_window, guard, options);
  }
  return capture;
}

std::string join_hex(std::string_view bytes) {
  std::string out;
  for (const std::string& pair : hex_byte_list(bytes)) {
    if (!out.empty()) out += ' ';
    out += pair;
  }
  return out;
}

std::string debug_optional(const std::optional<std::string>& name) {
  return name ? fmt::format("Some(\"{}\")", *name) : std::string("None");
}

}  // namespace

void run_probe(SessionStore store, const std::shared_ptr<ProbeSession>& session, const std::string& port,
               std::chrono::milliseconds listen, PortOpener opener, const std::string& audit_path,
               const ProbeOptions& options) {
  const std::string id = session_id_text(session->id());
  const std::string started_at = utc_timestamp();
  const std::vector<serial_core::SerialConfig> settings =
      options.settings.empty() ? serial_core::serial_candidate_matrix(kProbeScanLevel) : options.settings;
  support::logger::info(kTarget, "probe[{}]: starting on {} ({} combinations, listen={}ms each)", id, port,
                        settings.size(), listen.count());

  RunGuard guard(store, session, options.running);
  std::optional<serial_core::SerialConfig> final_config;
  std::optional<std::string> final_protocol;
  std::uint8_t final_confidence = 0;
  // The port is released before the record is written, so nothing stays open once the run ended.
  auto finish = [&] {
    opener = nullptr;
    emit_probe_report(*session, port, started_at, final_config, final_protocol, final_confidence, audit_path);
  };

  for (const serial_core::SerialConfig& setting : settings) {
    if (!guard.settle()) {
      support::logger::info(kTarget, "probe[{}]: aborted (session no longer active)", id);
      finish();
      return;
    }
    const std::string combination = combination_text(setting);
    serial_core::Bytes capture;
    if (auto transport = opener(port, setting)) {
      capture = capture_setting(*transport, listen, guard, options);
      transport->close();
    }
    // A stop or time-out that came during the capture takes effect now, so this setting's event
    // is refused like any event of a session that is no longer Active.
    guard.settle();

    std::optional<ProtocolMatch> match = recognise_protocol(capture);
    const std::uint8_t confidence = match ? match->confidence : generic_capture_confidence(capture);
    final_config = setting;
    final_protocol = match ? std::optional<std::string>(match->name) : std::nullopt;
    final_confidence = confidence;

    const std::string_view shown = std::string_view(capture).substr(0, kProbeShownBytes);
    ProbeEvent event;
    event.combination = combination;
    event.raw_hex = join_hex(shown);
    event.raw_ascii = printable_ascii(shown);
    event.confidence = confidence;
    if (confidence <= kProbeDetectedAbove) {
      event.status = "probing";
    } else {
      event.status = match ? fmt::format("detected ({})", match->name) : std::string("detected");
    }
    (void)store.push_event(session->id(), std::move(event));

    if (confidence > kProbeDetectedAbove) {
      support::logger::info(kTarget, "probe[{}]: detected on {} {} ({}, confidence={})", id, port,
                            combination, debug_optional(final_protocol), confidence);
      (void)store.complete(session->id());
      finish();
      return;
    }
  }

  (void)store.push_event(session->id(), ProbeEvent{"*", "", "", 0, "failed"});
  support::logger::info(kTarget, "probe[{}]: exhausted matrix, no protocol matched", id);
  (void)store.complete(session->id());
  finish();
}

}  // namespace api_server
