// Fuzz target: the crash_state.json reader on arbitrary text. An accepted state
// renders as JSON that reads back to the same state, and updating it keeps
// its promises.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "serial_core/config/crash_guard.hpp"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using serial_core::crash_guard::CrashState;
  using serial_core::crash_guard::kRecentSeconds;
  using serial_core::crash_guard::kRememberSeconds;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = CrashState::parse(text);
  if (!state) return 0;
  check(nlohmann::json::accept(text));
  const std::string rendered = state->render();
  check(nlohmann::json::accept(rendered));
  const auto again = CrashState::parse(rendered);
  check(again.has_value());
  check(*again == *state);

  // With no dumps in the folder nothing new is counted, old events and names
  // are forgotten, and the state still writes and reads back.
  const std::uint64_t now = 1'800'000'000;
  const std::size_t events_before = state->events.size();
  (void)state->update({}, now);
  check(state->events.size() <= events_before);
  for (const auto event : state->events) check(event + kRecentSeconds >= now || event > now);
  for (const auto& [name, seen] : state->known_dumps) check(seen + kRememberSeconds >= now || seen > now);
  const auto updated = CrashState::parse(state->render());
  check(updated.has_value() && *updated == *state);

  // Dumps already known with the same time are no new crashes.
  std::vector<serial_core::crash_guard::MinidumpFile> dumps;
  for (const auto& [name, seen] : state->known_dumps) dumps.push_back({name, seen, {}});
  const auto remembered = *state;
  (void)state->update(dumps, now);
  check(*state == remembered);
  return 0;
}
