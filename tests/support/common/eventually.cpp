// The polling wait shared by the tests.
#include "eventually.hpp"

#include <thread>

namespace test_support {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds patience,
                std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace test_support
