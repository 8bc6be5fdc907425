// Counted detached threads, waited for at shut-down.
#include "api_server/thread_group.hpp"

#include <system_error>
#include <thread>

namespace api_server {

bool ThreadGroup::spawn(std::function<void()> body) {
  {
    const std::lock_guard lock(shared_->mutex);
    ++shared_->active;
  }
  // The thread keeps the shared counter alive, so the group itself may go first.
  auto shared = shared_;
  try {
    std::thread([shared, body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
      }
      body = nullptr;  // release what the body captured before the group counts it ended
      const std::lock_guard lock(shared->mutex);
      if (--shared->active == 0) shared->idle.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    const std::lock_guard lock(shared_->mutex);
    if (--shared_->active == 0) shared_->idle.notify_all();
    return false;
  }
  return true;
}

bool ThreadGroup::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->idle.wait_for(lock, limit, [&] { return shared_->active == 0; });
}

std::size_t ThreadGroup::active() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->active;
}

}  // namespace api_server
