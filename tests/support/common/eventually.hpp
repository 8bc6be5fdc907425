// Bounded waits for what the threads of the code under test bring about.
#pragma once

#include <chrono>
#include <functional>

namespace test_support {

/// Generous: what a test waits for comes long before this even on a loaded machine, and a
/// hang still fails the test instead of stalling the run.
inline constexpr std::chrono::seconds kPatience{60};

/// Asks `done` every `poll` until it holds or `patience` has run out, then once more; the
/// result says whether it held.
[[nodiscard]] bool eventually(const std::function<bool()>& done,
                              std::chrono::milliseconds patience = kPatience,
                              std::chrono::milliseconds poll = std::chrono::milliseconds(2));

}  // namespace test_support
