// The store of the wizard's detection sessions, shared by the API thread, the workers and the streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api_server/probe_session.hpp"

namespace api_server {

/// The longest and shortest maximum duration of a session.
inline constexpr std::chrono::nanoseconds kMinSessionDuration = std::chrono::milliseconds(1);
inline constexpr std::chrono::nanoseconds kMaxSessionDuration = std::chrono::seconds(600);
/// Events a session keeps; the oldest is dropped to make room.
inline constexpr std::size_t kMaxSessionEvents = 512;
/// How long a finished session stays findable after it left Active, and how many finished
/// sessions are kept at most (the ones that finished first go first).
inline constexpr std::chrono::nanoseconds kFinishedSessionRetention = std::chrono::hours(1);
inline constexpr std::size_t kMaxFinishedSessions = 256;

/// The requested duration clamped to 1 ms .. 600 s, to the nanosecond.
[[nodiscard]] std::chrono::nanoseconds clamp_session_duration(std::chrono::nanoseconds requested);

/// A millisecond count as a duration, saturating instead of overflowing for huge counts.
[[nodiscard]] std::chrono::nanoseconds saturating_milliseconds(std::uint64_t ms);

/// Why `SessionStore::create_bounded` refused to open a session.
enum class CreateRefusal : std::uint8_t {
  kPortBusy,  ///< another Active session probes the same port
  kTooMany,   ///< the limit of Active sessions is reached
};

/// What `SessionStore::create_bounded` did: the new session, or why there is none.
struct BoundedCreate {
  std::shared_ptr<ProbeSession> session;
  std::optional<CreateRefusal> refused;
};

/// A shared handle to one map of sessions; copies share the same map.
/// Lock order: the map's lock, then a session's lock, never the reverse. Every operation but
/// `expire_stale` looks the session up under the map's lock and releases it before it takes the
/// session's lock.
/// Thread safety: every member may be called from any thread.
class SessionStore {
 public:
  using Clock = ProbeSession::Clock;

  /// An empty store with a fresh random hash seed.
  SessionStore();

  /// Opens a new Active session with a fresh random id on `port`, started now (or at `started`).
  [[nodiscard]] std::shared_ptr<ProbeSession> create(std::string port, std::chrono::nanoseconds requested);
  [[nodiscard]] std::shared_ptr<ProbeSession> create(std::string port, std::chrono::nanoseconds requested,
                                                     Clock::time_point started);

  /// As `create`, but only when no Active session holds the same port (compared exactly) and
  /// fewer than `max_active` sessions are Active; checked and created under one hold of the lock.
  [[nodiscard]] BoundedCreate create_bounded(std::string port, std::chrono::nanoseconds requested,
                                             std::size_t max_active);

  /// The session of that id in any state, or nothing.
  [[nodiscard]] std::shared_ptr<ProbeSession> get(const SessionId& id) const;

  /// Appends the event to an Active session, first dropping the oldest when the queue is full.
  /// False, with the event discarded, for an unknown id or a session that is not Active.
  bool push_event(const SessionId& id, ProbeEvent event);

  /// Active becomes Stopped; true only when the session was Active.
  bool stop(const SessionId& id);

  /// Active becomes Completed; true only when the session was Active.
  bool complete(const SessionId& id);

  /// The session becomes TimedOut when it is Active and its elapsed time at `now` is at least its
  /// maximum; true only when it did. Lets a worker end its own session on time.
  bool time_out(const SessionId& id, Clock::time_point now);

  /// Every Active session whose elapsed time is at least its maximum becomes TimedOut; answers
  /// how many did. Also forgets finished sessions older than the retention or beyond the cap.
  std::size_t expire_stale();
  std::size_t expire_stale(Clock::time_point now);

  /// A copy of the session's port, in any state, or nothing for an unknown id.
  [[nodiscard]] std::optional<std::string> session_port(const SessionId& id) const;

  /// The number of sessions held.
  [[nodiscard]] std::size_t size() const;

 private:
  struct State;
  bool finish(const SessionId& id, SessionState to, std::optional<Clock::time_point> due_at = std::nullopt);
  std::shared_ptr<State> state_;
};

}  // namespace api_server
