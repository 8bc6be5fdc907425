// The session store: creation with clamped durations, event queues, state changes, expiry and
// eviction of finished sessions.
#include "api_server/session_store.hpp"

#include <algorithm>
#include <atomic>
#include <boost/uuid/random_generator.hpp>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace api_server {

namespace detail {

/// Hashes ids with a per-store random seed, so the bucket layout cannot be predicted.
struct SeededIdHash {
  // Mixed into both halves of the id, so two stores place the same ids in different buckets.
  std::uint64_t seed = 0;

  std::size_t operator()(const SessionId& id) const noexcept {
    // The 16 id bytes become two 64-bit words; memcpy avoids reading the byte array through a
    // wider type.
    std::uint64_t halves[2];
    std::memcpy(halves, id.data, sizeof halves);
    // splitmix64 finaliser over the seeded halves.
    auto mix = [](std::uint64_t x) {
      x += 0x9e3779b97f4a7c15ULL;
      x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
      x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
      return x ^ (x >> 31);
    };
    // The seed enters one half by exclusive-or and the other by addition, so no single seed
    // cancels out of both halves.
    return static_cast<std::size_t>(mix(halves[0] ^ seed) ^ mix(halves[1] + seed));
  }
};

}  // namespace detail

// The store's mutex guards the map and the generator; each session's own mutex is taken only after
// the store's mutex or with it released, never the other way round.
struct SessionStore::State {
  std::mutex mutex;
  boost::uuids::random_generator generator;
  std::unordered_map<SessionId, std::shared_ptr<ProbeSession>, detail::SeededIdHash> sessions;
  // Atomic because finish() increments it while holding only a session's mutex; each finished
  // session gets a distinct, increasing end order.
  std::atomic<std::uint64_t> end_counter{0};

  // Sixteen initial buckets, with the hasher carrying the seed.
  explicit State(std::uint64_t seed) : sessions(16, detail::SeededIdHash{seed}) {}

  /// Adds a new session under a fresh id; the caller holds `mutex`.
  std::shared_ptr<ProbeSession> add(std::string port, Clock::time_point started,
                                    std::chrono::nanoseconds max_duration) {
    // A collision of 122 random bits is not expected, but an id must never name two sessions.
    SessionId id;
    do {
      id = generator();
    } while (sessions.contains(id));
    auto session = std::make_shared<ProbeSession>(id, std::move(port), started, max_duration);
    sessions.emplace(id, session);
    return session;
  }
};

std::chrono::nanoseconds clamp_session_duration(std::chrono::nanoseconds requested) {
  // A request below the minimum becomes the minimum, and one above the maximum becomes the
  // maximum.
  return std::clamp(requested, kMinSessionDuration, kMaxSessionDuration);
}

std::chrono::nanoseconds saturating_milliseconds(std::uint64_t ms) {
  // The largest millisecond count whose nanosecond value still fits in the representation; for a
  // 64-bit rep that is about 9.2e12 ms, and anything above it yields nanoseconds::max() instead of
  // overflowing.
  constexpr std::uint64_t kLimit =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000);
  if (ms > kLimit) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

namespace {

std::uint64_t random_seed() {
  // Takes the seed from the first eight bytes of a fresh random UUID.
  const SessionId bytes = boost::uuids::random_generator()();
  std::uint64_t seed = 0;
  std::memcpy(&seed, bytes.data, sizeof seed);
  return seed;
}

}  // namespace

SessionStore::SessionStore() : state_(std::make_shared<State>(random_seed())) {}

std::shared_ptr<ProbeSession> SessionStore::create(std::string port, std::chrono::nanoseconds requested) {
  return create(std::move(port), requested, Clock::now());
}

std::shared_ptr<ProbeSession> SessionStore::create(std::string port, std::chrono::nanoseconds requested,
                                                   Clock::time_point started) {
  const auto max_duration = clamp_session_duration(requested);
  std::lock_guard lock(state_->mutex);
  return state_->add(std::move(port), started, max_duration);
}

BoundedCreate SessionStore::create_bounded(std::string port, std::chrono::nanoseconds requested,
                                           std::size_t max_active) {
  const auto max_duration = clamp_session_duration(requested);
  std::lock_guard lock(state_->mutex);
  // Counting and adding happen under one hold of the store's mutex, so two concurrent calls cannot
  // both pass the checks and exceed the limits.
  std::size_t active = 0;
  bool port_busy = false;
  for (const auto& [id, session] : state_->sessions) {
    std::lock_guard session_lock(session->mutex_);
    if (session->state_ != SessionState::Active) continue;
    ++active;
    if (session->port_ == port) port_busy = true;
  }
  // A busy port is reported even when the active limit is also reached; a max_active of 0 refuses
  // every request.
  if (port_busy) return {nullptr, CreateRefusal::kPortBusy};
  if (active >= max_active) return {nullptr, CreateRefusal::kTooMany};
  return {state_->add(std::move(port), Clock::now(), max_duration), std::nullopt};
}

std::shared_ptr<ProbeSession> SessionStore::get(const SessionId& id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(id);
  return it == state_->sessions.end() ? nullptr : it->second;
}

bool SessionStore::push_event(const SessionId& id, ProbeEvent event) {
  // get() releases the store's mutex before the session's mutex is taken.
  auto session = get(id);
  if (!session) return false;
  std::lock_guard lock(session->mutex_);
  if (session->state_ != SessionState::Active) return false;
  // Keeps at most kMaxSessionEvents, dropping the oldest, so the positions a reader passes to
  // snapshot_from shift once the queue is full.
  if (session->events_.size() >= kMaxSessionEvents) session->events_.pop_front();
  session->events_.push_back(std::move(event));
  return true;
}

bool SessionStore::finish(const SessionId& id, SessionState to, std::optional<Clock::time_point> due_at) {
  auto session = get(id);
  if (!session) return false;
  std::lock_guard lock(session->mutex_);
  if (session->state_ != SessionState::Active) return false;
  // Only time_out passes due_at; it refuses before the deadline, e.g. max 30 s and due_at 29 s
  // after the start returns false.
  if (due_at && *due_at - session->started_ < session->max_duration_) return false;
  session->state_ = to;
  // Stop and complete record the current time as the end.
  session->ended_ = due_at.value_or(Clock::now());
  session->end_order_ = ++state_->end_counter;
  return true;
}

bool SessionStore::stop(const SessionId& id) {
  return finish(id, SessionState::Stopped);
}

bool SessionStore::complete(const SessionId& id) {
  return finish(id, SessionState::Completed);
}

bool SessionStore::time_out(const SessionId& id, Clock::time_point now) {
  return finish(id, SessionState::TimedOut, now);
}

std::size_t SessionStore::expire_stale() {
  return expire_stale(Clock::now());
}

std::size_t SessionStore::expire_stale(Clock::time_point now) {
  std::size_t expired = 0;
  // Finished sessions by end order, for the cap; those past the retention go at once.
  std::vector<std::pair<std::uint64_t, SessionId>> finished;
  std::vector<SessionId> evict;
  std::lock_guard lock(state_->mutex);
  for (auto& [id, session] : state_->sessions) {
    std::lock_guard session_lock(session->mutex_);
    // A session that times out here is counted and skipped, so it is not evicted in this same pass
    // even though its end is set.
    if (session->state_ == SessionState::Active) {
      if (now - session->started_ >= session->max_duration_) {
        session->state_ = SessionState::TimedOut;
        session->ended_ = now;
        session->end_order_ = ++state_->end_counter;
        ++expired;
      }
      continue;
    }
    // Sessions past the retention period go regardless of the cap.
    if (now - session->ended_ >= kFinishedSessionRetention) {
      evict.push_back(id);
    } else {
      finished.emplace_back(session->end_order_, id);
    }
  }
  // Holders of a session's handle (a worker, a stream) keep using it after it left the map.
  if (finished.size() > kMaxFinishedSessions) {
    const auto excess = static_cast<std::ptrdiff_t>(finished.size() - kMaxFinishedSessions);
    // Moves the `excess` smallest end orders, the earliest finished, to the front: with the cap
    // exceeded by 5, the five oldest finished sessions are evicted.
    std::nth_element(finished.begin(), finished.begin() + excess, finished.end());
    for (auto it = finished.begin(); it != finished.begin() + excess; ++it) evict.push_back(it->second);
  }
  for (const auto& id : evict) state_->sessions.erase(id);
  // Counts only sessions timed out in this pass, not those evicted.
  return expired;
}

std::optional<std::string> SessionStore::session_port(const SessionId& id) const {
  auto session = get(id);
  if (!session) return std::nullopt;
  return session->port_;
}

// Includes finished sessions not yet evicted.
std::size_t SessionStore::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

}  // namespace api_server
