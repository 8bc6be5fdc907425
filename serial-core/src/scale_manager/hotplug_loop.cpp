// The hot-plug tracking thread.
#include <chrono>
#include <thread>

#include "serial_core/scale_manager.hpp"

namespace serial_core {
namespace {

// Tracking of ports that come and go is not built yet: a pass does nothing
// and says nothing.
void hotplug_pass(const LoopContext& /*context*/) {}

}  // namespace

void hotplug_loop_body(const LoopContext& context) {
  while (context.running->load()) {
    context.beat();
    std::this_thread::sleep_for(std::chrono::seconds(context.config.hotplug_interval_secs));
    if (!context.running->load()) return;
    hotplug_pass(context);
  }
}

}  // namespace serial_core
