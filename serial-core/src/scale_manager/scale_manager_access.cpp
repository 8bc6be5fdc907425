// The API's access operations on the scale manager: bounded-wait copies of
// the state and the full-scan request.
#include <string_view>

#include "serial_core/scale_manager/scale_manager.hpp"
#include "support/logger.hpp"

namespace serial_core {
namespace {
constexpr std::string_view kTarget = "serial_core::scale_manager";
}  // namespace

std::optional<support::PoisonGuard<ScaleManagerState>> ScaleManager::lock_state_for_api(
    std::string_view timeout_warning) const {
  auto state = support::lock_within(*state_, options_.api_lock_limit);
  if (!state) support::logger::warn(kTarget, "{}", timeout_warning);
  return state;
}

std::optional<std::vector<ManagedScale>> ScaleManager::try_get_scales() const {
  const auto state = lock_state_for_api("ScaleManager::get_scales() lock timeout after 2s");
  if (!state) return std::nullopt;
  std::vector<ManagedScale> out;
  out.reserve((*state)->scales.size());
  for (const auto& [port, scale] : (*state)->scales) out.push_back(scale);
  return out;
}

std::vector<ManagedScale> ScaleManager::get_scales() const {
  auto scales = try_get_scales();
  return scales ? std::move(*scales) : std::vector<ManagedScale>{};
}

ScaleLookup ScaleManager::try_get_scale(const std::string& port) const {
  const auto state =
      lock_state_for_api(fmt::format("ScaleManager::get_scale({}) lock timeout after 2s", port));
  if (!state) return {.lock_timeout = true, .scale = std::nullopt};
  const auto found = (*state)->scales.find(port);
  if (found == (*state)->scales.end()) return {};
  return {.lock_timeout = false, .scale = found->second};
}

std::optional<ManagedScale> ScaleManager::get_scale(const std::string& port) const {
  return try_get_scale(port).scale;
}

std::chrono::system_clock::time_point ScaleManager::last_scan_time() const {
  const auto state = lock_state_for_api("ScaleManager::last_scan_time() lock timeout after 2s");
  if (!state) return options_.clock();
  return (*state)->last_scan;
}

void ScaleManager::request_full_scan() {
  // The clearing is left to "scan_loop", just before its next pass: a scan
  // may hold the state lock for a long time, and the caller (the API thread)
  // must not wait for it.
  full_scan_requested_->store(true);
  scan_requested_->store(true);
  wake_->notify();
}

}  // namespace serial_core
