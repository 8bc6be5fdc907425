// The detection cache: loading, saving and the blacklist rules.
#include "serial_core/detection/scale_cache.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/file_io.hpp"
#include "platform/text.hpp"
#include "support/logger.hpp"
#include "support/utf8.hpp"

namespace serial_core {

namespace {
constexpr std::string_view kTarget = "serial_core::scale_cache";
}  // namespace

namespace detail {
std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace detail

ScaleCache::ScaleCache(std::optional<std::string> p) : path(p ? std::move(*p) : default_path()) {}

std::string ScaleCache::default_path() {
  return platform::resolve_default_path("C:\\ProgramData\\ZeltoCOMService\\scale_cache.json");
}

void ScaleCache::load() {
  std::error_code ec;
  if (!std::filesystem::exists(platform::utf8_path(path), ec) || ec) {
    support::logger::debug(kTarget, "Cache: no cache file at {}", path);
    return;
  }
  std::string text;
  if (auto st = platform::read_file(path, text); !st) {
    support::logger::error(kTarget, "Cache: failed to read {}: {}", path, st.error().message);
    return;
  }
  if (!support::is_valid_utf8(text)) {
    support::logger::error(kTarget, "Cache: failed to read {}: {}", path,
                           "stream did not contain valid UTF-8");
    return;
  }
  std::string error;
  auto file = CacheFile::parse(text, error);
  if (!file) {
    support::logger::error(kTarget, "Cache: failed to parse {}: {}", path, error);
    return;
  }
  for (auto& scale : file->scales) {
    if (scale.port.empty()) continue;
    std::string key = scale.port;
    scales.insert_or_assign(std::move(key), std::move(scale));
  }
  for (auto& failure : file->failures) {
    if (failure.port.empty()) continue;
    std::string key = failure.port;
    failures.insert_or_assign(std::move(key), std::move(failure));
  }
  support::logger::info(kTarget, "Cache: loaded {} scale(s), {} failure record(s)", scales.size(),
                        failures.size());
}

void ScaleCache::save() {
  CacheFile file;
  file.scales.reserve(scales.size());
  for (const auto& [port, scale] : scales) file.scales.push_back(scale);
  file.failures.reserve(failures.size());
  for (const auto& [port, failure] : failures) file.failures.push_back(failure);
  std::string text;
  try {
    text = file.render();
  } catch (const std::exception& e) {
    support::logger::error(kTarget, "Cache: failed to serialize: {}", e.what());
    return;
  }

  // With the cache's folder missing (a fresh machine, or a log folder kept
  // elsewhere) every save would fail for the life of the service, so make it.
  // A failure here shows up as the temp-file error below.
  const auto folder = platform::utf8_path(path).parent_path();
  if (std::error_code ec; !folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
  }

  // Replaced in one step, so a crash or power loss leaves either the old cache
  // or the new one, never a torn file.
  const auto st = platform::write_file_atomically(path, text, {.keep_temp_after_failed_rename = true});
  if (st) return;
  if (st.error().step != platform::AtomicWriteStep::kRename) {
    support::logger::error(kTarget, "Cache: failed to write temp file: {}", st.error().error.message);
    return;
  }
  support::logger::error(kTarget, "Cache: failed to rename temp to cache: {}", st.error().error.message);
  // Some setups refuse renames over the file for longer than the rename waits
  // (a scanner holding it open on Windows) but allow writing it; the temp file
  // stays behind.
  (void)platform::write_file(path, text);
}

void ScaleCache::remember(const std::string& port, const SerialConfig& config, ScaleFormat format,
                          std::string_view driver_id) {
  remember(port, config, format, driver_id, detail::unix_now());
}

void ScaleCache::remember(const std::string& port, const SerialConfig& config, ScaleFormat format,
                          std::string_view driver_id, std::int64_t now) {
  const std::string_view name = format_name(format);
  scales.insert_or_assign(port, CachedScale{port, config, std::string(name), now, std::string(driver_id)});
  failures.erase(port);
  save();
  support::logger::info(kTarget, "Cache: remembered {} at {} baud ({})", port, config.baud_rate, name);
}

void ScaleCache::record_failure(const std::string& port) {
  record_failure(port, detail::unix_now());
}

void ScaleCache::record_failure(const std::string& port, std::int64_t now) {
  auto [it, inserted] = failures.try_emplace(port, PortFailure{port, 0, 0});
  PortFailure& failure = it->second;
  // A count read from a hand-edited file may stand at the top of its range.
  if (failure.fail_count < INT32_MAX) ++failure.fail_count;
  failure.last_fail = now;
  const std::int32_t count = failure.fail_count;
  save();
  if (count >= kBlacklistFailures) {
    support::logger::warn(kTarget, "Cache: {} blacklisted after {} consecutive failures", port, count);
  }
}

void ScaleCache::clear_blacklist() {
  failures.clear();
  save();
  support::logger::info(kTarget, "Cache: blacklist cleared");
}

bool ScaleCache::is_blacklisted(const std::string& port) const {
  return is_blacklisted(port, detail::unix_now());
}

bool ScaleCache::is_blacklisted(const std::string& port, std::int64_t now) const {
  auto it = failures.find(port);
  if (it == failures.end() || it->second.fail_count < kBlacklistFailures) return false;
  // Signed comparison without overflow: a last_fail far in the past or the
  // future (a hand-edited file) must not wrap around.
  const std::int64_t last = it->second.last_fail;
  if (last >= now) return true;
  return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(last) <=
         static_cast<std::uint64_t>(kBlacklistSeconds);
}

std::set<std::string> ScaleCache::blacklisted_ports() const {
  return blacklisted_ports(detail::unix_now());
}

std::set<std::string> ScaleCache::blacklisted_ports(std::int64_t now) const {
  std::set<std::string> out;
  for (const auto& [port, failure] : failures) {
    if (is_blacklisted(port, now)) out.insert(port);
  }
  return out;
}

std::vector<CachedScale> ScaleCache::sorted_scales() const {
  std::vector<CachedScale> out;
  out.reserve(scales.size());
  for (const auto& [port, scale] : scales) out.push_back(scale);
  std::stable_sort(out.begin(), out.end(),
                   [](const CachedScale& a, const CachedScale& b) { return a.last_seen > b.last_seen; });
  return out;
}

}  // namespace serial_core
