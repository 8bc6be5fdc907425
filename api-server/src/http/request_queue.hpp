// The hand-over of complete requests from the HTTP server's event loop to the one
// thread that answers them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "api_server/http_server.hpp"
#include "support/result.hpp"

namespace api_server::detail {

/// First in, first out. Thread safety: `push` from the event loop, `receive` from the
/// request loop, `wake` and `close` from any thread.
class RequestQueue {
 public:
  /// Appends requests that arrived together and wakes a waiting receiver once. Once
  /// closed, the requests stay in `batch` for the caller to drop.
  void push(std::vector<HttpRequest>& batch);
  /// The next request, or none after `timeout` or a `wake`; fails once closed.
  [[nodiscard]] support::Result<std::optional<HttpRequest>> receive(std::chrono::milliseconds timeout);
  void wake();
  /// Refuses further pushes and receives; true the first time.
  bool close();
  /// The requests nobody received.
  [[nodiscard]] std::deque<HttpRequest> take_all();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<HttpRequest> queue_;
  int receivers_ = 0;
  bool wake_pending_ = false;
  bool closed_ = false;
};

}  // namespace api_server::detail
