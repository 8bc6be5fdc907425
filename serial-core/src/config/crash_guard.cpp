// The crash guard: Minidump scan, crash_state.json and the run's hardening.
#include "serial_core/config/crash_guard.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/environment.hpp"
#include "platform/file_io.hpp"
#include "platform/text.hpp"
#include "serial_core/config/config.hpp"
#include "support/json_value.hpp"
#include "support/logger.hpp"
#include "support/utf8.hpp"

namespace serial_core::crash_guard {

namespace {

constexpr std::string_view kTarget = "serial_core::crash_guard";

// Start of a window of `window` seconds ending at `now`, clamped at zero instead of wrapping. With
// now 100 and window 3600 the cutoff is 0, so every time counts as inside.
std::uint64_t cutoff(std::uint64_t now, std::uint64_t window) {
  return now >= window ? now - window : 0;
}

// Compares the last four characters with ".dmp" after folding ASCII capitals only. So "CRASH.DMP"
// and "a.Dmp" match, and a name shorter than four characters never does.
bool ends_with_dmp(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".dmp";
}

// One member that is not an unsigned integer rejects the whole object. A single bad entry
// therefore makes the state count as unreadable rather than partly read.
std::optional<std::map<std::string, std::uint64_t>> read_known(const support::JsonValue& v) {
  if (!v.is_object()) return std::nullopt;
  std::map<std::string, std::uint64_t> out;
  for (const auto& [name, time] : v.members()) {
    auto t = time.as_uint(UINT64_MAX);
    if (!t) return std::nullopt;
    out.insert_or_assign(name, *t);  // a name given twice: the later time holds, as for any map
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> read_events(const support::JsonValue& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (const auto& item : v.items()) {
    auto t = item.as_uint(UINT64_MAX);
    if (!t) return std::nullopt;
    out.push_back(*t);
  }
  return out;
}

std::uint64_t unix_now_unsigned() {
  using namespace std::chrono;
  const auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Collects the .dmp entries in the order the directory yields them. Errors shrink the list instead
// of ending the check.
std::vector<MinidumpFile> list_dumps(const std::filesystem::path& folder) {
  std::vector<MinidumpFile> dumps;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    // No folder means no crashes; a folder that is there but cannot be read
    // only means that they cannot be seen, which is worth saying.
    std::error_code exists_ec;
    if (std::filesystem::exists(folder, exists_ec)) {
      support::logger::warn(kTarget, "crash_guard: cannot list {}: {}; earlier crashes cannot be checked",
                            platform::path_utf8_lossy(folder), ec.message());
    }
    return dumps;
  }
  // Stepping with increment(ec) instead of ++ keeps a failing step from throwing, and whatever was
  // collected so far is still returned.
  while (it != std::filesystem::directory_iterator()) {
    // One entry that cannot be read is skipped; the others are still looked at.
    try {
      if (auto dump = minidump_entry(*it)) dumps.push_back(std::move(*dump));
    } catch (const std::exception&) {
    }
    it.increment(ec);
    if (ec) {
      support::logger::warn(kTarget, "crash_guard: listing {} stopped early: {}",
                            platform::path_utf8_lossy(folder), ec.message());
      break;
    }
  }
  return dumps;
}

}  // namespace

// Each dump modified inside the recent window marks the run as recent. A dump whose name is
// unknown, or known with another time, is recorded and adds one event. Example: one remembered
// event, dump A known with its same time, new dump B: B adds an event, two remain, so repeated is
// set.
CrashState::Flags CrashState::update(const std::vector<MinidumpFile>& dumps, std::uint64_t now) {
  const std::uint64_t recent_from = cutoff(now, kRecentSeconds);
  Flags flags;
  for (const auto& dump : dumps) {
    if (dump.modified < recent_from) continue;
    flags.recent = true;
    auto it = known_dumps.find(dump.name);
    // Same name and same time means a crash that an earlier run already counted: it still marks
    // recent but adds no second event.
    if (it != known_dumps.end() && it->second == dump.modified) continue;
    known_dumps.insert_or_assign(dump.name, dump.modified);
    events.push_back(dump.modified);
  }
  std::erase_if(events, [&](std::uint64_t t) { return t < recent_from; });
  const std::uint64_t remember_from = cutoff(now, kRememberSeconds);
  std::erase_if(known_dumps, [&](const auto& entry) { return entry.second < remember_from; });
  // Counts events remembered from earlier runs too, so repeated can be set even when no listed
  // dump is recent, for example after the dump files were deleted.
  flags.repeated = events.size() > 1;
  return flags;
}

// Accepts the array form [known_dumps, events] with zero to two items, or the object form with
// those keys and unknown keys ignored. A repeated key, a third item or any bad value gives
// nullopt, which check turns into an empty state.
std::optional<CrashState> CrashState::parse(std::string_view text) {
  std::string error;
  auto root = support::JsonValue::parse(text, error);
  if (!root) return std::nullopt;
  CrashState state;
  if (root->is_array()) {
    const auto& items = root->items();
    if (items.size() > 2) return std::nullopt;
    if (items.size() > 0) {
      auto known = read_known(items[0]);
      if (!known) return std::nullopt;
      state.known_dumps = std::move(*known);
    }
    if (items.size() > 1) {
      auto events = read_events(items[1]);
      if (!events) return std::nullopt;
      state.events = std::move(*events);
    }
    return state;
  }
  if (!root->is_object()) return std::nullopt;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : root->members()) {
    if (!seen.insert(key).second) return std::nullopt;
    if (key == "known_dumps") {
      auto known = read_known(value);
      if (!known) return std::nullopt;
      state.known_dumps = std::move(*known);
    } else if (key == "events") {
      auto events = read_events(value);
      if (!events) return std::nullopt;
      state.events = std::move(*events);
    }
  }
  return state;
}

// Always writes the object form with both keys, names in the map's sorted order. Bytes that are
// not UTF-8 are replaced rather than throwing.
std::string CrashState::render() const {
  nlohmann::ordered_json root;
  root["known_dumps"] = nlohmann::ordered_json::object();
  for (const auto& [name, time] : known_dumps) root["known_dumps"][name] = time;
  root["events"] = events;
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Keeps only names ending in .dmp. The last write time goes through file_clock::to_sys and is
// floored to whole Unix seconds, so it compares with the system clock; an unreadable time or one
// before 1970 drops the entry.
std::optional<MinidumpFile> minidump_entry(const std::filesystem::directory_entry& entry) {
  MinidumpFile dump;
  dump.path = entry.path();
  dump.name = platform::path_utf8_lossy(entry.path().filename());
  if (!ends_with_dmp(dump.name)) return std::nullopt;
  std::error_code ec;
  const auto written = entry.last_write_time(ec);
  if (ec) return std::nullopt;
  const auto secs = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written));
  const auto count = secs.time_since_epoch().count();
  if (count < 0) return std::nullopt;
  dump.modified = static_cast<std::uint64_t>(count);
  return dump;
}

std::filesystem::path minidump_dir() {
  // The environment gives raw bytes on Linux; a value that is no UTF-8 text
  // counts as missing there too.
  std::string root = platform::get_env("SystemRoot").value_or("C:\\Windows");
  if (!support::is_valid_utf8(root)) root = "C:\\Windows";
  return platform::utf8_path(root) / "Minidump";
}

// Places crash_state.json beside the log file. "logs/service.log" gives "logs/crash_state.json",
// while a bare "service.log" has an empty parent and gives a plain relative "crash_state.json".
std::optional<std::filesystem::path> state_file_path(const std::string& log_path) {
  const auto log = platform::utf8_path(log_path);
  // An empty path or a bare root ("/", "C:\") has no folder part to put the state in.
  if (log.empty() || log.relative_path().empty()) return std::nullopt;
  return log.parent_path() / "crash_state.json";
}

// Builds the text inserted into the crash warning. It has a bug-check part when the file starts
// with "PAGEDU64" and holds at least 60 bytes, and a CH341 note when the ASCII or UTF-16LE
// spelling appears anywhere. It is empty when neither applies, and just the name when the file
// cannot be read.
std::string dump_detail(const MinidumpFile& dump) {
  // The file is streamed in chunks rather than read whole: a large dump must
  // not cost its size in memory at start-up. The answers are the same.
  static constexpr std::string_view kAscii = "CH341";
  static constexpr std::string_view kUtf16{"C\0H\0003\0004\0001\0", 10};
  std::string head;    // the first 60 bytes
  std::string window;  // the last 9 bytes of the previous chunk, then the current chunk
  bool ascii = false;
  bool utf16 = false;
  auto sink = [&](std::string_view chunk) {
    if (head.size() < 60) head.append(chunk.substr(0, 60 - head.size()));
    window.append(chunk);
    if (!ascii && window.find(kAscii) != std::string::npos) ascii = true;
    if (!utf16 && window.find(kUtf16) != std::string::npos) utf16 = true;
    // Keep just enough so a match across the seam of two chunks is still found.
    const std::size_t keep = kUtf16.size() - 1;
    // Nine bytes, one short of the longer pattern: no full match can hide in them, yet any match
    // split across the seam is completed by the next chunk.
    if (window.size() > keep) window.erase(0, window.size() - keep);
  };
  bool read_ok = false;
  try {
    read_ok = platform::read_file_chunks(platform::path_utf8(dump.path), sink).ok();
  } catch (const std::exception&) {
    read_ok = false;  // a name that has no UTF-8 form cannot be opened again
  }
  if (!read_ok) return fmt::format(" ({})", dump.name);
  std::string detail;
  if (head.size() > 59 && head.compare(0, 8, "PAGEDU64") == 0) {
    // Bytes 56 to 59 are read as a little-endian 32-bit value: 0x50, 0x00, 0x00, 0x00 gives 0x50.
    const std::uint32_t code = static_cast<std::uint32_t>(static_cast<unsigned char>(head[56])) |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(head[57])) << 8 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(head[58])) << 16 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(head[59])) << 24;
    detail += fmt::format(" (BugCheck 0x{:X} in {})", code, dump.name);
  }
  if (ascii || utf16) detail += " \xE2\x80\x94 dump references CH341";
  return detail;
}

void check(Config& config) {
  check(config, minidump_dir(), unix_now_unsigned());
}

// The updated state is written before any warning or setting change, so the next start sees these
// dumps as known whatever the flags. A missing, non-UTF-8 or malformed state file starts from an
// empty state. With no state path nothing is kept, so each start counts every recent dump afresh.
void check(Config& config, const std::filesystem::path& dump_folder, std::uint64_t now) {
  const std::vector<MinidumpFile> dumps = list_dumps(dump_folder);

  const auto state_path = state_file_path(config.log_path);
  CrashState state;
  if (state_path) {
    std::string text;
    if (platform::read_file(platform::path_utf8(*state_path), text) && support::is_valid_utf8(text)) {
      state = CrashState::parse(text).value_or(CrashState{});
    }
  }

  const CrashState::Flags flags = state.update(dumps, now);

  if (state_path) {
    const std::string where = platform::path_utf8(*state_path);
    if (auto st = platform::write_file(where, state.render()); !st) {
      support::logger::debug(kTarget, "crash_guard: could not persist state to {}: {}", where,
                             st.error().message);
    }
  }

  if (flags.recent) {
    // The newest recent dump; among equal times the last one listed.
    const std::uint64_t recent_from = cutoff(now, kRecentSeconds);
    const MinidumpFile* newest = nullptr;
    for (const auto& dump : dumps) {
      if (dump.modified >= recent_from && (newest == nullptr || dump.modified >= newest->modified))
        newest = &dump;
    }
    // recent is set only when some dump passed this same cutoff, so newest is found; the empty
    // fallback only guards the call.
    const std::string detail = newest != nullptr ? dump_detail(*newest) : std::string();
    support::logger::warn(
        kTarget,
        "Previous system crash detected{}. Applying aggressive CH34x mitigation for this session: "
        "baud_scan_level=1, allow_test_devices=false.",
        detail);
    config.baud_scan_level = 1;
    config.allow_test_devices = false;
  }
  if (flags.repeated) {
    config.safe_mode = true;
    support::logger::warn(
        kTarget,
        "Safe mode activated due to repeated crashes ({} in the last 24h). Probing disabled \xE2\x80\x94 "
        "only fixed/pinned scales will be attached.",
        state.events.size());
  }
}

}  // namespace serial_core::crash_guard
