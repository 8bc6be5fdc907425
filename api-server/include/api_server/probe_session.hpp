// One detection session of the wizard: its id, port, state and progress events.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api_server {

/// A session id: a random version-4 UUID.
using SessionId = boost::uuids::uuid;

/// The canonical text of an id: 36 characters, lower-case hexadecimal in groups of 8-4-4-4-12.
[[nodiscard]] std::string session_id_text(const SessionId& id);

/// Where a session stands. Active is the only state that changes.
enum class SessionState : std::uint8_t { Active = 0, Stopped = 1, TimedOut = 2, Completed = 3 };

/// "Active", "Stopped", "TimedOut" or "Completed".
[[nodiscard]] std::string_view session_state_name(SessionState state);

/// One progress event of a session, one per serial setting tried plus the final one of an
/// exhausted run.
struct ProbeEvent {
  std::string combination;
  std::string raw_hex;
  std::string raw_ascii;
  std::uint8_t confidence = 0;
  std::string status;

  /// Compact JSON with the keys in the order combination, raw_hex, raw_ascii, confidence, status.
  [[nodiscard]] std::string to_json() const;

  friend bool operator==(const ProbeEvent&, const ProbeEvent&) = default;
};

/// What a progress stream copies out of a session under one hold of its lock.
struct SessionSnapshot {
  SessionState state = SessionState::Active;
  /// The events from the requested index to the end of the queue.
  std::vector<ProbeEvent> events;
  /// The number of events the queue holds.
  std::size_t event_count = 0;
};

/// One detection session. Created only by `SessionStore::create` and changed only through the
/// store's operations; the id, port, start and maximum duration never change after creation.
/// Thread safety: every member may be called from any thread; the state and the events are
/// guarded by the session's own mutex, which is never held while the store's lock is taken.
class ProbeSession {
 public:
  using Clock = std::chrono::steady_clock;

  ProbeSession(SessionId id, std::string port, Clock::time_point started,
               std::chrono::nanoseconds max_duration);
  ProbeSession(const ProbeSession&) = delete;
  ProbeSession& operator=(const ProbeSession&) = delete;

  [[nodiscard]] const SessionId& id() const { return id_; }
  [[nodiscard]] const std::string& port() const { return port_; }
  [[nodiscard]] Clock::time_point started() const { return started_; }
  [[nodiscard]] std::chrono::nanoseconds max_duration() const { return max_duration_; }

  [[nodiscard]] SessionState state() const;
  /// A copy of every event held, oldest first.
  [[nodiscard]] std::vector<ProbeEvent> events() const;
  /// The state and the events from index `from` on, read under one hold of the lock.
  [[nodiscard]] SessionSnapshot snapshot_from(std::size_t from) const;

 private:
  friend class SessionStore;

  const SessionId id_;
  const std::string port_;
  const Clock::time_point started_;
  const std::chrono::nanoseconds max_duration_;

  mutable std::mutex mutex_;
  SessionState state_ = SessionState::Active;
  std::deque<ProbeEvent> events_;
  /// When and in which order the session left Active; used to evict finished sessions.
  Clock::time_point ended_{};
  std::uint64_t end_order_ = 0;
};

}  // namespace api_server
