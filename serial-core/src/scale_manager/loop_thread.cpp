// Starting, watching and joining the scale manager's threads.
#include "loop_thread.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/thread_name.hpp"
#include "support/logger.hpp"

namespace serial_core {

LoopThread::LoopThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), outcome_(std::make_shared<Outcome>()) {
  try {
    thread_ = std::thread([name = name_, outcome = outcome_, body = std::move(body)]() mutable {
      platform::set_current_thread_name(name);
      try {
        body();
      } catch (...) {
        outcome->failed.store(true);
      }
      // What the body received is released here, on its own thread, before
      // the end is announced.
      body = nullptr;
      outcome->finished.store(true);
    });
  } catch (const std::system_error&) {
    const std::string text = "failed to spawn " + name_;
    support::logger::error("serial_core::scale_manager", "{}", text);
    throw std::runtime_error(text);
  }
}

LoopThread::~LoopThread() {
  if (thread_.joinable()) thread_.join();
}

std::string LoopThread::join() {
  if (!thread_.joinable()) return {};
  thread_.join();
  return outcome_->failed.load() ? kFailed : kReturned;
}

}  // namespace serial_core
