// The thread "read_loop": reads every attached scale without pause.
//
// Each port has at most one worker at a time, and a port's next read starts as
// soon as its last one was booked (after a 10 ms rest), not when the slowest
// port of a round is done: a silent port waits out its 500 ms read time-out
// on its own worker while the lines of the other ports are booked the moment
// they arrive. Workers only take port locks; they hand their results to this
// thread, which owns the bookkeeping and books each result under the state lock.
#include "serial_core/scale_manager/read_loop.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread_name.hpp"
#include "read_book.hpp"
#include "scan_pass.hpp"
#include "serial_core/scale_manager/read_metrics.hpp"
#include "support/lock_or_recover.hpp"
#include "support/logger.hpp"

namespace serial_core {
namespace {

using RealClock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "serial_core::scale_manager";
// With nothing to read the loop looks for new scales this often when no wake-up
// tells it of them.
constexpr std::chrono::milliseconds kIdlePoll{50};
// The longest the loop waits for a result before it looks at the state again.
constexpr std::chrono::milliseconds kLongestWait{50};
// The pause between a port's booked read and its next one.
constexpr std::chrono::milliseconds kRest{10};
constexpr std::chrono::seconds kSaveEvery{30};

// The results handed back by the workers, and the stop signal their pauses wait on.
// Thread safety: any thread.
class Mailbox {
 public:
  void post(ReadResult result) {
    {
      std::lock_guard lock(mutex_);
      done_.push_back(std::move(result));
    }
    changed_.notify_all();
  }
  std::deque<ReadResult> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(done_, {});
  }
  void wait_until(RealClock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return !done_.empty() || stopping_; });
  }
  // A worker's pause; false when the loop stopped meanwhile.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [&] { return stopping_; });
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ReadResult> done_;
  bool stopping_ = false;
};

void announce(const ReadTask& task) {
  support::logger::info(kTarget, "read_loop: reading {} (baud={}, parity={}, data_bits={}, stop_bits={})",
                        task.port, task.config.baud_rate, task.config.parity.text(),
                        static_cast<unsigned>(task.config.data_bits.number()), task.config.stop_bits.text());
}

// A port's result with no line: its read failed or never started.
ReadResult nothing_read(const std::string& port) {
  return ReadResult{
      .port = port, .line = {}, .hard_errors = 0, .reopened = false, .reopen_ok = false, .bytes_in = 0};
}

// One worker's read, handed to the mailbox whatever happens: an exception that
// left the worker's thread would end the process.
void work(const ReadTask& task, std::chrono::steady_clock::time_point since, WatchdogAction action,
          const ReadWorkerEnv& env, Mailbox& mailbox) noexcept {
  ReadResult result = nothing_read(task.port);
  try {
    // "read_COM3": a debugger or top -H shows which port a worker reads.
    platform::set_current_thread_name("read_" + task.port);
    result = run_read_task(task, since, action, env);
  } catch (const std::exception& e) {
    support::logger::error(kTarget, "read_loop: reading {} failed: {}", task.port, e.what());
  } catch (...) {
    support::logger::error(kTarget, "read_loop: reading {} failed", task.port);
  }
  try {
    mailbox.post(std::move(result));
  } catch (...) {
    mailbox.post(nothing_read(task.port));
  }
}

bool same_handle(const std::weak_ptr<support::PoisonMutex<SerialPort>>& known, const SharedPort& handle) {
  return !known.owner_before(handle) && !handle.owner_before(known);
}

class ReadLoop {
 public:
  ReadLoop(const LoopContext& context, const ReadLoopOptions& options)
      : context_(context), options_(options), last_save_(options_.clock()) {
    book_.reprobe_after_unread_bytes = options_.reprobe_after_unread_bytes;
    book_.reprobe_after_parse_failures = options_.reprobe_after_parse_failures;
  }
  ~ReadLoop() { shut_down(); }
  ReadLoop(const ReadLoop&) = delete;
  ReadLoop& operator=(const ReadLoop&) = delete;

  void run() {
    while (context_.running->load()) {
      context_.beat();
      // Taken before the look at the state, so an attach made after it still wakes the wait below.
      const std::uint64_t seen = context_.wake ? context_.wake->changes() : 0;
      bool resting = false;
      auto tasks = collect(resting);
      if (tasks.empty() && workers_.empty() && !resting) {
        wait_idle(seen);
        continue;
      }
      start(std::move(tasks));
      mailbox_->wait_until(next_wake());
      book_results(false);
      save_when_due();
    }
    shut_down();
  }

 private:
  // Nothing to read: waits for an attach (or a stop), or the idle poll without a wake-up.
  void wait_idle(std::uint64_t seen) const {
    if (!context_.wake) {
      std::this_thread::sleep_for(kIdlePoll);
      return;
    }
    (void)context_.wake->wait_for(
        options_.idle_wait, [&] { return !context_.running->load() || context_.wake->changes() != seen; });
  }

  // The sweep, then the tasks of the ports that are neither being read nor resting.
  std::vector<ReadTask> collect(bool& resting) {
    std::vector<ReadTask> tasks;
    std::vector<std::string> swept;
    std::vector<SharedPort> released;
    const auto now = RealClock::now();
    {
      auto state = support::lock_or_recover(*context_.state);
      // A port with a worker is left alone: a reopen closes it for a moment.
      for (const auto& [port, scale] : state->scales) {
        if (!workers_.contains(port) && is_connected_but_closed(*state, port, scale)) swept.push_back(port);
      }
      for (const auto& port : swept) {
        released.push_back(detail::mark_disconnected(*state, book_, port, detail::RetireKind::Sweep));
      }
      for (const auto& [port, scale] : state->scales) {
        if (scale.status != "connected" || workers_.contains(port) ||
            is_connected_but_closed(*state, port, scale))
          continue;
        if (const auto rest = rest_until_.find(port); rest != rest_until_.end() && rest->second > now) {
          resting = true;
          continue;
        }
        if (auto task = build_read_task(*state, port, scale)) tasks.push_back(std::move(*task));
      }
    }
    for (const auto& port : swept) {
      support::logger::warn(
          kTarget, "read_loop: {} port closed unexpectedly -- marking disconnected for rescan", port);
    }
    detail::close_ports(released);
    if (!swept.empty()) context_.request_scan();
    return tasks;
  }

  void start(std::vector<ReadTask> tasks) {
    if (tasks.empty()) return;
    const auto now = options_.clock();
    std::vector<std::chrono::steady_clock::time_point> since;
    since.reserve(tasks.size());
    for (const auto& task : tasks) {
      const auto [at, first_seen] = book_.last_data.try_emplace(task.port, now);
      if (first_seen) announce(task);
      // A new handle is a new attachment: its silence starts now, whatever
      // was remembered of the port's earlier life.
      const auto known = book_.handles.find(task.port);
      if (known != book_.handles.end() && !same_handle(known->second, task.handle)) {
        at->second = now;
        book_.marks.clear(task.port);
        book_.unread.erase(task.port);
      }
      book_.handles[task.port] = task.handle;
      since.push_back(at->second);
    }
    const auto actions = plan_watchdog_actions(tasks, since, context_.config, book_.marks, now);
    for (std::size_t i = 0; i < tasks.size(); ++i) start_worker(std::move(tasks[i]), since[i], actions[i]);
  }

  void start_worker(ReadTask task, std::chrono::steady_clock::time_point since, WatchdogAction action) {
    const std::string port = task.port;
    ReadWorkerEnv env{options_.clock,
                      [mailbox = mailbox_](std::chrono::milliseconds d) { return mailbox->pause(d); }};
    try {
      workers_.emplace(
          port, std::thread([task = std::move(task), since, action, env = std::move(env),
                             mailbox = mailbox_]() noexcept { work(task, since, action, env, *mailbox); }));
    } catch (const std::system_error& e) {
      // No thread: the port counts as read without a line this time.
      support::logger::error(kTarget, "read_loop: cannot start a reader for {}: {}", port, e.what());
      mailbox_->post(nothing_read(port));
    }
  }

  RealClock::time_point next_wake() const {
    const auto now = RealClock::now();
    auto wake = now + kLongestWait;
    for (const auto& [port, until] : rest_until_) {
      if (until > now && until < wake && !workers_.contains(port)) wake = until;
    }
    return wake;
  }

  // With `stopping`, reopen results are dropped: a reopen cut short by the
  // stop left its port closed, and the manager releases every port now.
  void book_results(bool stopping) {
    for (auto& result : mailbox_->take()) {
      if (const auto worker = workers_.find(result.port); worker != workers_.end()) {
        worker->second.join();
        workers_.erase(worker);
      }
      rest_until_[result.port] = RealClock::now() + kRest;
      if (result.reopened) {
        if (!stopping) detail::book_reopen(context_, book_, result, options_.clock());
      } else {
        detail::book_read(context_, book_, result, options_.clock());
      }
    }
  }

  void save_when_due() {
    const auto now = options_.clock();
    if (std::chrono::duration_cast<std::chrono::seconds>(now - last_save_) < kSaveEvery) return;
    save_state_metrics(*context_.state, context_.clock());
    last_save_ = now;
  }

  // Cuts the workers' pauses short, waits for every worker and books what
  // they read. Never throws: it also runs while a failure unwinds the loop.
  void shut_down() noexcept {
    mailbox_->stop();
    try {
      for (auto& [port, worker] : workers_) worker.join();
      workers_.clear();
      book_results(true);
    } catch (const std::exception& e) {
      support::logger::error(kTarget, "read_loop: stopping the readers failed: {}", e.what());
    } catch (...) {
      support::logger::error(kTarget, "read_loop: stopping the readers failed");
    }
  }

  const LoopContext& context_;
  ReadLoopOptions options_;
  detail::ReadBook book_;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  std::map<std::string, std::thread> workers_;
  std::map<std::string, RealClock::time_point> rest_until_;
  std::chrono::steady_clock::time_point last_save_;
};

}  // namespace

void read_loop_body(const LoopContext& context, const ReadLoopOptions& options) {
  support::logger::info(kTarget, "read_loop: thread started");
  try {
    ReadLoop loop(context, options);
    loop.run();
  } catch (const std::exception& e) {
    // The supervisor restarts the thread; the bookkeeping starts afresh.
    support::logger::error(kTarget, "read_loop: failed: {}", e.what());
    throw;
  } catch (...) {
    support::logger::error(kTarget, "read_loop: failed");
    throw;
  }
  support::logger::info(kTarget, "read_loop: thread exiting");
}

void read_loop_body(const LoopContext& context) {
  read_loop_body(context, ReadLoopOptions{});
}

}  // namespace serial_core
