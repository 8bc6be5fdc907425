// The hand-over of complete requests from the HTTP server's event loop to the one
// thread that answers them.
#include "http/request_queue.hpp"

namespace api_server::detail {

void RequestQueue::push(std::vector<HttpRequest>& batch) {
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (auto& request : batch) queue_.push_back(std::move(request));
    batch.clear();
    waiting = receivers_ > 0;
  }
  // Outside the lock, so the woken thread does not at once wait for this one's lock.
  if (waiting) cv_.notify_one();
}

support::Result<std::optional<HttpRequest>> RequestQueue::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ++receivers_;
  cv_.wait_for(lock, timeout, [&] { return closed_ || wake_pending_ || !queue_.empty(); });
  --receivers_;
  if (closed_) return support::Error::text("server closed");
  if (wake_pending_) {
    wake_pending_ = false;
    return std::optional<HttpRequest>();
  }
  if (queue_.empty()) return std::optional<HttpRequest>();
  HttpRequest request = std::move(queue_.front());
  queue_.pop_front();
  return std::optional<HttpRequest>(std::move(request));
}

void RequestQueue::wake() {
  {
    std::lock_guard lock(mutex_);
    wake_pending_ = true;
  }
  cv_.notify_all();
}

bool RequestQueue::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    closed_ = true;
  }
  cv_.notify_all();
  return true;
}

std::deque<HttpRequest> RequestQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::deque<HttpRequest> all;
  all.swap(queue_);
  return all;
}

}  // namespace api_server::detail
