// The scale core's door into protocol discovery: a port no driver recognises is
// recorded and, when the pipeline proposes a confident draft driver, the draft is
// written as a JSON file for a person to review.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "discovery/synthesizer.hpp"
#include "serial_core/detection/scale_detector.hpp"
#include "serial_core/serial/serial_config.hpp"
#include "serial_core/serial/transport.hpp"
#include "support/result.hpp"

namespace serial_core {

/// The detector recognised the port on its second run; the result holds the open port.
struct DiscoveryKnown {
  std::unique_ptr<DetectionResult> result;
};

/// A draft driver file was written.
struct DiscoverySynthesized {
  std::string path;
  /// The number of bytes captured.
  std::size_t bytes = 0;
};

/// Nothing was written: the port failed to open, stayed silent or failed, nothing usable
/// was found, the draft was not confident enough or did not read its own capture (or its
/// check was stopped or ran out of time), the same draft is already pending review, or
/// the file could not be written.
struct DiscoveryNoSynthesis {
  enum class Reason {
    NothingUsable,  ///< Any case but the next two.
    Duplicate,      ///< An identical draft of the port is pending review.
    CheckCutShort,  ///< The draft's check against its capture was stopped or ran out of time.
  };
  Reason reason = Reason::NothingUsable;
};

/// What the bridge answers to the scan.
using DiscoveryOutcome = std::variant<DiscoveryKnown, DiscoverySynthesized, DiscoveryNoSynthesis>;

/// Probes the port once more and, when it is still not recognised, records its traffic for
/// `capture_ms` with `capture_config`, runs the discovery pipeline over it and writes a
/// confident draft into `declarative_dir`. Honours `detector.keep_running` and calls
/// `detector.progress` throughout, the capture and the draft's check included.
/// Thread safety: runs on the caller's thread; takes no lock of the scale manager.
[[nodiscard]] DiscoveryOutcome probe_with_discovery(const DetectorConfig& detector, const std::string& port,
                                                    const std::string& declarative_dir,
                                                    std::chrono::milliseconds capture_ms,
                                                    const SerialConfig& capture_config);

/// The steps of `probe_with_discovery`, offered on their own for tests.
namespace discovery_bridge {

/// A draft is written when its confidence is at least this.
inline constexpr double kPersistThreshold = 0.5;

/// Records the port's traffic for `capture_ms`: opens it with `config`, empties its
/// buffers, appends every byte read (line ends and control bytes included) until the
/// deadline, closes it. Empty when the port cannot be opened, says nothing or fails a
/// read (logged at Debug). A run flag that reads false ends the recording early with
/// what was read so far. `progress`, when set, is called between the reads (about
/// every 100 ms).
/// Thread safety: runs on the caller's thread; the port object is the call's own.
[[nodiscard]] Bytes capture_raw(const std::string& port, const SerialConfig& config,
                                std::chrono::milliseconds capture_ms,
                                const std::atomic<bool>* keep_running = nullptr,
                                const std::function<void()>& progress = {});

/// The most time the check of a draft against its capture may take, plus
/// `kDraftCheckPerKiB` for each whole KiB of the capture (a long capture has
/// many frames, and a slow or busy machine reads each of them slower).
inline constexpr std::chrono::milliseconds kDraftCheckBudget{250};
inline constexpr std::chrono::milliseconds kDraftCheckPerKiB{10};

/// Runs the discovery pipeline over `capture` and writes the draft it proposes when it
/// reads its own capture (`discovery::check_draft`; logged when not) and
/// `persist_if_confident` writes it: the path written, or nothing, with the reason in
/// `why` when one is given. Before each frame of the check `progress`, when set, is
/// called and a run flag that reads false stops the check; a check stopped so or that
/// runs past `check_budget` (and `kDraftCheckPerKiB` for each KiB of the capture)
/// writes nothing (logged).
[[nodiscard]] std::optional<std::string> synthesize_and_persist(
    std::string_view capture, const std::string& port, const std::string& timestamp,
    const std::string& declarative_dir, DiscoveryNoSynthesis::Reason* why = nullptr,
    const std::atomic<bool>* keep_running = nullptr, const std::function<void()>& progress = {},
    std::chrono::milliseconds check_budget = kDraftCheckBudget);

/// Writes the draft unless its confidence is below `kPersistThreshold` (logged) or an
/// identical draft for the same port is already pending review in the folder (logged,
/// `why` set to `Duplicate`); the path written, or nothing. A write error ends with
/// nothing and is not logged.
[[nodiscard]] std::optional<std::string> persist_if_confident(const discovery::SynthesizedDriver& draft,
                                                              const std::string& declarative_dir,
                                                              DiscoveryNoSynthesis::Reason* why = nullptr);

/// The draft of the same port pending review in the folder (a "_synth_*.json" file)
/// whose document equals `draft`'s apart from its id, time stamp, confidence and
/// sample count; nothing when none.
[[nodiscard]] std::optional<std::string> find_pending_duplicate(const discovery::SynthesizedDriver& draft,
                                                                const std::string& declarative_dir);

/// Writes the draft's document, pretty-printed, to "_synth_{id}.json" in the folder
/// (created with its parents when missing) through a temporary file that is flushed
/// to disk and renamed over the target; the path written or the error.
[[nodiscard]] support::Result<std::string> persist_synth_driver(const discovery::SynthesizedDriver& draft,
                                                                const std::string& declarative_dir);

/// ASCII letters, digits, "." and "_" stay; every other character, one outside
/// ASCII included however many bytes it takes, becomes one "_".
[[nodiscard]] std::string sanitize_file_component(std::string_view text);

}  // namespace discovery_bridge

}  // namespace serial_core
