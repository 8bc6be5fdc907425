// Detection session record: state names, the event's JSON form and locked reads.
#include "api_server/probe_session.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

namespace api_server {

// Boost's to_string gives the usual 36-character hyphenated form of the id.
std::string session_id_text(const SessionId& id) {
  return boost::uuids::to_string(id);
}

std::string_view session_state_name(SessionState state) {
  switch (state) {
    case SessionState::Active:
      return "Active";
    case SessionState::Stopped:
      return "Stopped";
    case SessionState::TimedOut:
      return "TimedOut";
    case SessionState::Completed:
      return "Completed";
  }
  // Reached only when the value matches none of the four enumerators; with no default label, the
  // compiler can still warn when a new state goes unhandled above.
  return "Active";
}

std::string ProbeEvent::to_json() const {
  // An ordered_json object keeps keys in insertion order, so the output always lists combination,
  // raw_hex, raw_ascii, confidence and status in that order instead of sorted.
  nlohmann::ordered_json json;
  json["combination"] = combination;
  json["raw_hex"] = raw_hex;
  json["raw_ascii"] = raw_ascii;
  json["confidence"] = confidence;
  json["status"] = status;
  // The texts are built from ASCII by the worker; replacing keeps a stray byte from throwing.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ProbeSession::ProbeSession(SessionId id, std::string port, Clock::time_point started,
                           std::chrono::nanoseconds max_duration)
    : id_(id), port_(std::move(port)), started_(started), max_duration_(max_duration) {}

SessionState ProbeSession::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<ProbeEvent> ProbeSession::events() const {
  std::lock_guard lock(mutex_);
  // Builds a new vector under the lock, so the caller's list does not change with later pushes.
  return {events_.begin(), events_.end()};
}

SessionSnapshot ProbeSession::snapshot_from(std::size_t from) const {
  std::lock_guard lock(mutex_);
  // State, count and events are read under one lock, so they always describe the same moment.
  SessionSnapshot snapshot;
  snapshot.state = state_;
  snapshot.event_count = events_.size();
  // A `from` at or past the end leaves the events empty but still reports the count: with 3 held
  // and from = 5, the snapshot has no events and event_count 3.
  if (from < events_.size()) {
    snapshot.events.assign(events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end());
  }
  return snapshot;
}

}  // namespace api_server
