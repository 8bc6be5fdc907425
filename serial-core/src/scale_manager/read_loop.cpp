// The continuous reading of all attached ports.
#include <chrono>
#include <thread>

#include "serial_core/scale_manager.hpp"

namespace serial_core {
namespace {

// Reading attached ports is not built yet: a cycle finds no port to read,
// does nothing and says nothing. True when it read ports.
bool read_cycle(const LoopContext& /*context*/) {
  return false;
}

}  // namespace

void read_loop_body(const LoopContext& context) {
  while (context.running->load()) {
    context.beat();
    // With nothing to read the loop polls more slowly.
    std::this_thread::sleep_for(read_cycle(context) ? std::chrono::milliseconds(10)
                                                    : std::chrono::milliseconds(50));
  }
}

}  // namespace serial_core
