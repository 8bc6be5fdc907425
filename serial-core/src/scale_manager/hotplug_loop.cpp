// The hot-plug tracking thread.
#include <chrono>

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
    if (!context.sleep_while_running(std::chrono::seconds(context.config.hotplug_interval_secs))) return;
    hotplug_pass(context);
  }
}

}  // namespace serial_core
