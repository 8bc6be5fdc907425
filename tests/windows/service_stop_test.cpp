// The installed service under the service control manager: a Stop sent at any moment after
// start is acted on, and the stop is reported as pending, with a wait hint and a rising
// checkpoint, before stopped. Run by tests/e2e/win_stop.sh, which creates the service.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/environment.hpp"
#include "platform/text.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far longer than a stop takes under a loaded wine; a lost Stop never ends.
constexpr auto kStopBound = 30s;
// Long enough for a service process to start under a loaded wine.
constexpr auto kStartBound = 60s;

struct ScHandleCloser {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

struct Seen {
  DWORD state = 0;
  DWORD checkpoint = 0;
  DWORD wait_hint = 0;
  bool operator==(const Seen&) const = default;
};

std::optional<Seen> query(SC_HANDLE service) {
  SERVICE_STATUS s{};
  if (!QueryServiceStatus(service, &s)) return std::nullopt;
  return Seen{s.dwCurrentState, s.dwCheckPoint, s.dwWaitHint};
}

// Starts the service, waiting out the end of a previous run that has not let go yet.
bool start(SC_HANDLE service) {
  const auto deadline = Clock::now() + kStartBound;
  while (!StartServiceW(service, 0, nullptr)) {
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_ALREADY_RUNNING || Clock::now() > deadline) {
      ADD_FAILURE() << "StartService failed: " << error;
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Sends Stop until the service accepts it: while the start is pending the control
// manager refuses it. False when it was never accepted.
bool send_stop(SC_HANDLE service) {
  const auto deadline = Clock::now() + kStartBound;
  SERVICE_STATUS s{};
  while (!ControlService(service, SERVICE_CONTROL_STOP, &s)) {
    const DWORD error = GetLastError();
    const bool not_yet = error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL ||
                         error == ERROR_INVALID_SERVICE_CONTROL || error == ERROR_SERVICE_NOT_ACTIVE;
    if (!not_yet || Clock::now() > deadline) {
      ADD_FAILURE() << "ControlService(Stop) failed: " << error;
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every status the service reports from the accepted Stop until it has stopped (or the bound
// ran out), each listed once when it changes.
std::vector<Seen> follow_stop(SC_HANDLE service) {
  std::vector<Seen> seen;
  const auto deadline = Clock::now() + kStopBound;
  while (Clock::now() < deadline) {
    const auto now = query(service);
    if (!now) break;
    if (seen.empty() || !(seen.back() == *now)) seen.push_back(*now);
    if (now->state == SERVICE_STOPPED) break;
  }
  return seen;
}

TEST(ServiceStop, EveryStopAfterStartIsActedOnAndReportedAsPending) {
  const std::string name = platform::get_env("ZELTO_TEST_SERVICE").value_or("");
  if (name.empty()) GTEST_SKIP() << "needs an installed service (tests/e2e/win_stop.sh)";
  const ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ASSERT_TRUE(manager) << GetLastError();
  const ScHandle service(OpenServiceW(manager.get(), platform::utf8_to_wide(name).c_str(),
                                      SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS));
  ASSERT_TRUE(service) << GetLastError();

  // Every other Stop is sent right after the start and lands at the moment the start stops
  // being pending (refused until then, it is sent again at once); the others land at random
  // moments of the run.
  constexpr int kRounds = 20;
  std::mt19937 random(1214);
  std::uniform_int_distribution<int> delay_ms(0, 800);
  int rounds_with_pending = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(start(service.get()));
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ASSERT_TRUE(send_stop(service.get()));
    const std::vector<Seen> seen = follow_stop(service.get());
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back().state, static_cast<DWORD>(SERVICE_STOPPED)) << "the Stop was not acted on";
    // Running may still show for a moment after the control, before the service thread
    // reports the stop; once pending, the stop never goes back, and its checkpoint only rises.
    bool pending = false;
    DWORD checkpoint = 0;
    for (const Seen& s : seen) {
      if (s.state == SERVICE_STOPPED) break;
      if (pending) {
        EXPECT_EQ(s.state, static_cast<DWORD>(SERVICE_STOP_PENDING));
      }
      if (s.state != SERVICE_STOP_PENDING) continue;
      pending = true;
      EXPECT_GT(s.wait_hint, 0u);
      EXPECT_GT(s.checkpoint, checkpoint);
      checkpoint = s.checkpoint;
    }
    if (pending) ++rounds_with_pending;
  }
  // A stop takes long enough (the API's server thread, the manager's threads) for the
  // pending reports to be seen by a caller that keeps asking.
  EXPECT_GT(rounds_with_pending, 0);
}

}  // namespace
