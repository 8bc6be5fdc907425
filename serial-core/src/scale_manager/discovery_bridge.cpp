// The discovery bridge: a second detector run, the traffic capture of a port no
// driver recognises, the pipeline over it and the draft driver file for review.
#include "serial_core/scale_manager/discovery_bridge.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "discovery/draft_check.hpp"
#include "discovery/pipeline.hpp"
#include "platform/file_io.hpp"
#include "platform/path_join.hpp"
#include "platform/text.hpp"
#include "serial_core/serial/serial_port.hpp"
#include "support/logger.hpp"

namespace serial_core {

namespace {

constexpr std::string_view kTarget = "serial_core::discovery_bridge";
constexpr std::string_view kDraftPrefix = "_synth_";
constexpr std::string_view kDraftSuffix = ".json";
constexpr std::chrono::milliseconds kCaptureReadTimeout{100};
constexpr std::size_t kCaptureReserve = 4096;

bool stop_requested(const std::atomic<bool>* keep_running) {
  return keep_running != nullptr && !keep_running->load();
}

// The draft file name of an id.
std::string draft_file_name(std::string_view id) {
  return std::string(kDraftPrefix) + discovery_bridge::sanitize_file_component(id) +
         std::string(kDraftSuffix);
}

// Ids read "auto.synth.{port}.{timestamp}", where neither part holds a '.', so the
// text up to the last '.' names the port and the rest is the time stamp.
std::string_view id_port_part(std::string_view id) {
  const auto dot = id.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : id.substr(0, dot + 1);
}

std::string_view id_timestamp(std::string_view id) {
  const auto dot = id.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : id.substr(dot + 1);
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The text with the digits after "sample_count=" replaced by a fixed marker.
std::string without_sample_count(std::string text) {
  constexpr std::string_view kKey = "sample_count=";
  const auto at = text.find(kKey);
  if (at == std::string::npos) return text;
  const auto from = at + kKey.size();
  auto to = from;
  while (to < text.size() && text[to] >= '0' && text[to] <= '9') ++to;
  return text.replace(from, to - from, "{n}");
}

// The document with what only describes the moment of the discovery taken out: the
// id and the confidence go (the confidence moves with the weight on the scale), the
// id, time stamp and sample count inside the other texts ("display_name", "notes")
// become fixed markers. Everything else (port, framer, pattern, fields, unit, weight
// type) stays, so two drafts compare equal only when they describe the same protocol
// on the same port.
nlohmann::json without_moment(nlohmann::json doc) {
  if (!doc.is_object()) return doc;
  const auto id_it = doc.find("id");
  if (id_it == doc.end() || !id_it->is_string()) return doc;
  const std::string id = id_it->get<std::string>();
  doc.erase(id_it);
  doc.erase("confidence");
  const std::string timestamp(id_timestamp(id));
  for (auto& [key, value] : doc.items()) {
    if (!value.is_string()) continue;
    auto text = value.get<std::string>();
    replace_all(text, id, "{id}");
    replace_all(text, timestamp, "{ts}");
    value = without_sample_count(std::move(text));
  }
  return doc;
}

std::string render(const nlohmann::json& doc) {
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    // Only text that is not valid UTF-8 makes printing fail; the compact form
    // with such bytes replaced still gives the reviewer the draft.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

DiscoveryOutcome probe_with_discovery(const DetectorConfig& detector, const std::string& port,
                                      const std::string& declarative_dir,
                                      std::chrono::milliseconds capture_ms,
                                      const SerialConfig& capture_config) {
  auto result = probe_port(detector, port);
  if (result) return DiscoveryKnown{std::make_unique<DetectionResult>(std::move(*result))};

  // A stop during the detector's run ends the discovery as if nothing was found;
  // the same after a capture cut short, whose few bytes are no fair sample.
  const std::atomic<bool>* keep_running = detector.keep_running.get();
  if (stop_requested(keep_running)) return DiscoveryNoSynthesis{};

  support::logger::info(kTarget,
                        "discovery_bridge: detector returned None for {}, capturing {} ms for synthesis",
                        port, capture_ms.count());
  const Bytes capture =
      discovery_bridge::capture_raw(port, capture_config, capture_ms, keep_running, detector.progress);
  if (capture.empty() || stop_requested(keep_running)) return DiscoveryNoSynthesis{};
  detail::report_progress(detector);

  const std::string timestamp = discovery::discovery_timestamp(std::chrono::system_clock::now());
  DiscoveryNoSynthesis::Reason why = DiscoveryNoSynthesis::Reason::NothingUsable;
  auto path = discovery_bridge::synthesize_and_persist(capture, port, timestamp, declarative_dir, &why,
                                                       keep_running, detector.progress);
  if (!path) return DiscoveryNoSynthesis{why};
  return DiscoverySynthesized{std::move(*path), capture.size()};
}

namespace discovery_bridge {

Bytes capture_raw(const std::string& port, const SerialConfig& config, std::chrono::milliseconds capture_ms,
                  const std::atomic<bool>* keep_running, const std::function<void()>& progress) {
  SerialPort serial;
  if (!serial.open(port, config)) {
    support::logger::warn(kTarget, "discovery_bridge: failed to open {} for capture", port);
    return {};
  }
  // Whatever queued before the capture began belongs to no frame of interest.
  serial.purge();

  const auto deadline = std::chrono::steady_clock::now() + capture_ms;
  Bytes captured;
  captured.reserve(kCaptureReserve);
  std::array<std::uint8_t, SerialPort::kReadChunk> chunk{};
  // The deadline is tested between reads only, so the capture may overrun it by
  // one read. A read that times out waits its time; one that fails (a device pulled
  // out fails every read at once) ends the capture, whose bytes are then no fair sample.
  while (std::chrono::steady_clock::now() < deadline && !stop_requested(keep_running)) {
    if (progress) progress();
    const auto got = serial.read_bytes(chunk, kCaptureReadTimeout);
    if (!got) {
      support::logger::debug(kTarget, "discovery_bridge: capture on {} ended, read failed: {}", port,
                             got.error().message);
      captured.clear();
      break;
    }
    if (got.value() > 0) captured.append(reinterpret_cast<const char*>(chunk.data()), got.value());
  }
  serial.close();
  return captured;
}

std::optional<std::string> synthesize_and_persist(std::string_view capture, const std::string& port,
                                                  const std::string& timestamp,
                                                  const std::string& declarative_dir,
                                                  DiscoveryNoSynthesis::Reason* why,
                                                  const std::atomic<bool>* keep_running,
                                                  const std::function<void()>& progress,
                                                  std::chrono::milliseconds check_budget) {
  const auto draft = discovery::discover(capture, port, timestamp);
  if (!draft) return std::nullopt;
  // A draft is proof of nothing until it reads the traffic it was made from; one
  // that does not would only mislead its reviewer.
  if (draft->confidence >= kPersistThreshold) {
    // The check runs on the scan thread: it beats and looks at a stop between frames,
    // and a draft it had no time to finish is not written unchecked.
    const auto between_frames = [&] {
      if (progress) progress();
      return !stop_requested(keep_running);
    };
    const auto budget = check_budget + kDraftCheckPerKiB * static_cast<std::int64_t>(capture.size() / 1024);
    const auto check = discovery::check_draft(*draft, capture, between_frames, budget);
    if (check.cut != discovery::DraftCheck::Cut::None && why != nullptr) {
      *why = DiscoveryNoSynthesis::Reason::CheckCutShort;
    }
    if (check.cut == discovery::DraftCheck::Cut::Stopped) {
      support::logger::info(kTarget,
                            "discovery_bridge: synth {} check stopped after {} of {} frames, not persisting",
                            draft->id, check.checked, check.frames);
      return std::nullopt;
    }
    if (check.cut == discovery::DraftCheck::Cut::OutOfTime) {
      support::logger::info(
          kTarget,
          "discovery_bridge: synth {} check ran out of its {} ms after {} of {} frames, not persisting",
          draft->id, budget.count(), check.checked, check.frames);
      return std::nullopt;
    }
    if (!check.reads_capture()) {
      support::logger::info(
          kTarget,
          "discovery_bridge: synth {} does not read its own capture ({} of {} frames), not persisting",
          draft->id, check.matched, check.frames);
      return std::nullopt;
    }
  }
  return persist_if_confident(*draft, declarative_dir, why);
}

std::optional<std::string> persist_if_confident(const discovery::SynthesizedDriver& draft,
                                                const std::string& declarative_dir,
                                                DiscoveryNoSynthesis::Reason* why) {
  if (draft.confidence < kPersistThreshold) {
    support::logger::info(
        kTarget, "discovery_bridge: synth {} confidence {:.3f} below threshold {:.2f}, not persisting",
        draft.id, draft.confidence, kPersistThreshold);
    return std::nullopt;
  }
  // Each scan that meets the same unknown scale finds the same protocol again; a
  // second copy of a draft already waiting for review would only bury it.
  if (auto pending = find_pending_duplicate(draft, declarative_dir)) {
    support::logger::info(kTarget,
                          "discovery_bridge: synth {} identical to {} pending review, not persisting",
                          draft.id, *pending);
    if (why != nullptr) *why = DiscoveryNoSynthesis::Reason::Duplicate;
    return std::nullopt;
  }
  auto written = persist_synth_driver(draft, declarative_dir);
  if (!written) return std::nullopt;
  return std::move(written.value());
}

std::optional<std::string> find_pending_duplicate(const discovery::SynthesizedDriver& draft,
                                                  const std::string& declarative_dir) {
  const std::string_view port_part = id_port_part(draft.id);
  if (port_part.empty()) return std::nullopt;
  // Only the drafts of this port are read: their names begin with the id up to its
  // time stamp. Unreadable entries and files are passed over.
  const std::string prefix = std::string(kDraftPrefix) + sanitize_file_component(port_part);
  const auto folder =
      declarative_dir.empty() ? std::filesystem::path(".") : platform::utf8_path(declarative_dir);
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  const nlohmann::json wanted = without_moment(draft.definition);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = platform::path_utf8_lossy(it->path().filename());
    if (!name.starts_with(prefix) || !name.ends_with(kDraftSuffix)) continue;
    const std::string path = platform::join_path(declarative_dir, name);
    std::string text;
    if (!platform::read_file(path, text)) continue;
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) continue;
    if (without_moment(std::move(doc)) == wanted) return path;
  }
  return std::nullopt;
}

support::Result<std::string> persist_synth_driver(const discovery::SynthesizedDriver& draft,
                                                  const std::string& declarative_dir) {
  if (!declarative_dir.empty()) {
    const auto folder = platform::utf8_path(declarative_dir);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return support::Error{ec, ec.message()};
    // Some libraries report no error when the path names an existing file.
    if (!std::filesystem::is_directory(folder, ec)) {
      return support::Error{std::make_error_code(std::errc::not_a_directory),
                            "not a folder: " + declarative_dir};
    }
  }

  const std::string path = platform::join_path(declarative_dir, draft_file_name(draft.id));
  const std::string text = render(draft.definition);

  // Replaced in one step, so a crash or power loss never leaves a torn draft that
  // a reviewer could promote.
  if (auto st = platform::write_file_atomically(path, text); !st) return st.error().error;
  support::logger::info(kTarget, "discovery_bridge: persisted synth driver to {} (confidence {:.3f})", path,
                        draft.confidence);
  return path;
}

std::string sanitize_file_component(std::string_view text) {
  // Decoding first makes every invalid sequence one character, as a valid one is.
  const std::string decoded = platform::utf8_lossy(text);
  std::string out;
  out.reserve(decoded.size());
  for (const char c : decoded) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // One "_" per character: at its lead byte, none for its continuation bytes.
      if ((byte & 0xC0) != 0x80) out.push_back('_');
      continue;
    }
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    out.push_back(kept ? c : '_');
  }
  return out;
}

}  // namespace discovery_bridge

}  // namespace serial_core
