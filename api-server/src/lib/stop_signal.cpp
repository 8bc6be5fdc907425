// Wake-up of pausing stream threads at a stop.
#include "api_server/stop_signal.hpp"

namespace api_server {

bool StopSignal::pause_while_running(const std::atomic<bool>& running, std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, duration, [&] { return !running.load(); });
  return running.load();
}

void StopSignal::notify() {
  // Taking the lock orders this wake-up after a waiter's check of the flag, so no pause
  // that began before the flag was cleared can miss it.
  { const std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

}  // namespace api_server
