// Detection sessions: duration clamping, state changes, event queues, expiry and eviction.
#include "api_server/session_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace api_server {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Clock = SessionStore::Clock;

// The events differ only in combination. The field order is combination, raw hex, raw ASCII,
// confidence and status, as to_json shows below.
ProbeEvent event_named(std::string combination) {
  return ProbeEvent{std::move(combination), "53 20", "S ", 0, "probing"};
}

TEST(SessionStore, CreateClampsTheDurationToTheNanosecond) {
  struct Case {
    nanoseconds requested;
    nanoseconds expected;
  };
  // The duration is clamped to between 1 ms and 600 s at nanosecond resolution. For example, 1 ms
  // minus 1 ns rises to 1 ms, 1 ms plus 1 ns is kept, and 600 s plus 1 ns drops to 600 s.
  const Case cases[] = {
      {nanoseconds(0), milliseconds(1)},
      {nanoseconds(-5), milliseconds(1)},
      {milliseconds(1) - nanoseconds(1), milliseconds(1)},
      {milliseconds(1), milliseconds(1)},
      {milliseconds(1) + nanoseconds(1), milliseconds(1) + nanoseconds(1)},
      {seconds(600), seconds(600)},
      {seconds(600) + nanoseconds(1), seconds(600)},
      {seconds(601), seconds(600)},
      {saturating_milliseconds(std::numeric_limits<std::uint64_t>::max()), seconds(600)},
  };
  // One store serves every row. Each create adds a fresh Active session on COM3 with no events,
  // whatever the earlier rows created.
  SessionStore store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested.count());
    auto session = store.create("COM3", c.requested);
    EXPECT_EQ(session->max_duration(), c.expected);
    EXPECT_EQ(session->state(), SessionState::Active);
    EXPECT_EQ(session->port(), "COM3");
    EXPECT_TRUE(session->events().empty());
  }
}

TEST(SessionStore, SaturatingMillisecondsNeverOverflows) {
  EXPECT_EQ(saturating_milliseconds(0), nanoseconds(0));
  EXPECT_EQ(saturating_milliseconds(1500), milliseconds(1500));
  // The largest millisecond count saturates to nanoseconds::max() instead of wrapping.
  EXPECT_EQ(saturating_milliseconds(std::numeric_limits<std::uint64_t>::max()), nanoseconds::max());
  // 2^62 ms times a million does not fit in 64 bits, yet the result stays positive.
  EXPECT_GT(saturating_milliseconds(std::uint64_t{1} << 62), nanoseconds(0));
}

TEST(SessionStore, IdsAreDistinctCanonicalVersion4Texts) {
  SessionStore store;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string text = session_id_text(store.create("COM1", seconds(1))->id());
    SCOPED_TRACE(text);
    // The text is 36 characters: lowercase hex digits with hyphens at offsets 8, 13, 18 and 23.
    // The version digit '4' is at 14, and the variant at 19 is one of 8, 9, a or b.
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(text[k], '-');
      } else {
        EXPECT_TRUE((text[k] >= '0' && text[k] <= '9') || (text[k] >= 'a' && text[k] <= 'f'));
      }
    }
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    seen.insert(text);
  }
  // All 50 ids created in one store are distinct.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(SessionStore, ExpiryTurnsASessionTimedOutExactlyAtItsMaximum) {
  SessionStore store;
  const Clock::time_point t0 = Clock::now();
  auto session = store.create("COM4", seconds(5), t0);
  auto other = store.create("COM5", seconds(10), t0);

  // expire_stale returns how many sessions this call turned TimedOut. One nanosecond before the 5
  // s maximum nothing expires, and exactly at it the session does.
  EXPECT_EQ(store.expire_stale(t0 + seconds(5) - nanoseconds(1)), 0u);
  EXPECT_EQ(session->state(), SessionState::Active);
  EXPECT_EQ(store.expire_stale(t0 + seconds(5)), 1u);
  EXPECT_EQ(session->state(), SessionState::TimedOut);
  EXPECT_EQ(other->state(), SessionState::Active);
  // A second call at the same moment returns 0 because the session is no longer Active. The 10 s
  // session expires only at its own maximum.
  EXPECT_EQ(store.expire_stale(t0 + seconds(5)), 0u);
  EXPECT_EQ(store.expire_stale(t0 + seconds(10)), 1u);
  EXPECT_EQ(store.expire_stale(t0 + seconds(20)), 0u);
  EXPECT_EQ(other->state(), SessionState::TimedOut);
  // Finished sessions are not touched by expiry, nor does it revive or re-count them.
  EXPECT_FALSE(store.stop(session->id()));
  EXPECT_EQ(session->state(), SessionState::TimedOut);
}

TEST(SessionStore, OnlyAnActiveSessionChangesState) {
  enum class Op { kStop, kComplete };
  struct Case {
    const char* name;
    SessionState from;
    Op op;
    bool expected_result;
    SessionState expected_state;
  };
  const Case cases[] = {
      {"stop active", SessionState::Active, Op::kStop, true, SessionState::Stopped},
      {"stop stopped", SessionState::Stopped, Op::kStop, false, SessionState::Stopped},
      {"stop completed", SessionState::Completed, Op::kStop, false, SessionState::Completed},
      {"stop timed out", SessionState::TimedOut, Op::kStop, false, SessionState::TimedOut},
      {"complete active", SessionState::Active, Op::kComplete, true, SessionState::Completed},
      {"complete stopped", SessionState::Stopped, Op::kComplete, false, SessionState::Stopped},
      {"complete timed out", SessionState::TimedOut, Op::kComplete, false, SessionState::TimedOut},
      {"complete completed", SessionState::Completed, Op::kComplete, false, SessionState::Completed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionStore store;
    const Clock::time_point t0 = Clock::now();
    auto session = store.create("COM7", seconds(1), t0);
    const SessionId id = session->id();
    // Each starting state is reached through the store's own calls. TimedOut is reached by
    // expiring at exactly the 1 s maximum.
    switch (c.from) {
      case SessionState::Active:
        break;
      case SessionState::Stopped:
        ASSERT_TRUE(store.stop(id));
        break;
      case SessionState::Completed:
        ASSERT_TRUE(store.complete(id));
        break;
      case SessionState::TimedOut:
        ASSERT_EQ(store.expire_stale(t0 + seconds(1)), 1u);
        break;
    }
    // Only an Active session moves. Any other starting state returns false and keeps its state.
    const bool result = c.op == Op::kStop ? store.stop(id) : store.complete(id);
    EXPECT_EQ(result, c.expected_result);
    EXPECT_EQ(session->state(), c.expected_state);
  }
}

TEST(SessionStore, AWorkerTimesOutItsOwnSessionOnlyOnceItsMaximumPassed) {
  SessionStore store;
  const auto start = Clock::now();
  auto session = store.create("COM3", seconds(2), start);
  // time_out fails one nanosecond before start plus the maximum and succeeds exactly at it.
  EXPECT_FALSE(store.time_out(session->id(), start + seconds(2) - nanoseconds(1)));
  EXPECT_EQ(session->state(), SessionState::Active);
  EXPECT_TRUE(store.time_out(session->id(), start + seconds(2)));
  EXPECT_EQ(session->state(), SessionState::TimedOut);
  EXPECT_FALSE(store.time_out(session->id(), start + seconds(3)));  // final states stay

  auto stopped = store.create("COM4", seconds(1), start);
  ASSERT_TRUE(store.stop(stopped->id()));
  // Even an hour past the maximum, time_out leaves a Stopped session as it is.
  EXPECT_FALSE(store.time_out(stopped->id(), start + hours(1)));
  EXPECT_EQ(stopped->state(), SessionState::Stopped);
}

TEST(SessionStore, BoundedCreationRefusesABusyPortAndTooManyActiveSessions) {
  SessionStore store;
  // The last argument is the limit on active sessions. The result holds either a session or a
  // refusal reason.
  auto first = store.create_bounded("COM1", seconds(5), 2);
  ASSERT_TRUE(first.session);
  EXPECT_FALSE(first.refused.has_value());
  EXPECT_EQ(first.session->max_duration(), seconds(5));

  // A second request for a port that already has an active session is refused as kPortBusy, even
  // though the limit is not reached.
  const auto same_port = store.create_bounded("COM1", seconds(5), 2);
  EXPECT_FALSE(same_port.session);
  EXPECT_EQ(same_port.refused, CreateRefusal::kPortBusy);
  ASSERT_TRUE(store.create_bounded("COM2", seconds(5), 2).session);
  // With COM1 and COM2 active the limit of 2 is reached, so a new port is refused as kTooMany.
  // Refused requests add nothing to the store.
  const auto third = store.create_bounded("COM3", seconds(5), 2);
  EXPECT_EQ(third.refused, CreateRefusal::kTooMany);
  EXPECT_EQ(store.size(), 2u);

  // Finished sessions hold neither their port nor a place.
  ASSERT_TRUE(store.complete(first.session->id()));
  EXPECT_TRUE(store.create_bounded("COM1", seconds(5), 2).session);
}

TEST(SessionStore, UnknownIdsAnswerNothing) {
  SessionStore store;
  (void)store.create("COM1", seconds(1));
  // An id from another store is unknown here, so every lookup and change answers empty or false.
  const SessionId unknown = SessionStore().create("COM2", seconds(1))->id();
  EXPECT_EQ(store.get(unknown), nullptr);
  EXPECT_FALSE(store.session_port(unknown).has_value());
  EXPECT_FALSE(store.stop(unknown));
  EXPECT_FALSE(store.complete(unknown));
  EXPECT_FALSE(store.push_event(unknown, event_named("9600 8N1")));
}

TEST(SessionStore, TheQueueKeepsTheNewest512EventsInPushOrder) {
  SessionStore store;
  auto session = store.create("COM3", seconds(60));
  // 513 pushes into a queue that keeps 512 drop the first event. The kept events are "2" to "513"
  // in push order.
  for (int i = 1; i <= 513; ++i) ASSERT_TRUE(store.push_event(session->id(), event_named(std::to_string(i))));
  const std::vector<ProbeEvent> events = session->events();
  ASSERT_EQ(events.size(), kMaxSessionEvents);
  for (std::size_t k = 0; k < events.size(); ++k) ASSERT_EQ(events[k].combination, std::to_string(k + 2));

  // snapshot_from(510) starts at index 510 of the kept queue, giving the last two events.
  // event_count is the whole queue's size, and a start past the end gives no events.
  const SessionSnapshot tail = session->snapshot_from(510);
  EXPECT_EQ(tail.event_count, 512u);
  EXPECT_EQ(tail.state, SessionState::Active);
  ASSERT_EQ(tail.events.size(), 2u);
  EXPECT_EQ(tail.events[1].combination, "513");
  EXPECT_TRUE(session->snapshot_from(600).events.empty());
}

TEST(SessionStore, AFinishedSessionRefusesEventsAndKeepsItsQueue) {
  const SessionState finals[] = {SessionState::Stopped, SessionState::TimedOut, SessionState::Completed};
  for (SessionState final_state : finals) {
    SCOPED_TRACE(std::string(session_state_name(final_state)));
    SessionStore store;
    const Clock::time_point t0 = Clock::now();
    auto session = store.create("COM3", seconds(1), t0);
    ASSERT_TRUE(store.push_event(session->id(), event_named("9600 8N1")));
    if (final_state == SessionState::Stopped) {
      ASSERT_TRUE(store.stop(session->id()));
    }
    if (final_state == SessionState::Completed) {
      ASSERT_TRUE(store.complete(session->id()));
    }
    if (final_state == SessionState::TimedOut) {
      ASSERT_EQ(store.expire_stale(t0 + seconds(2)), 1u);
    }
    // Each final state refuses a new event while the event pushed earlier stays in the queue.
    EXPECT_FALSE(store.push_event(session->id(), event_named("9600 7E1")));
    ASSERT_EQ(session->events().size(), 1u);
    EXPECT_EQ(session->events()[0].combination, "9600 8N1");
  }
}

TEST(SessionStore, AFinishedSessionStaysFindableUntilItsRetentionEnds) {
  SessionStore store;
  auto done = store.create("COM9", seconds(600));
  const SessionId id = done->id();
  // The session ends no earlier than this, so one nanosecond short of the retention is safe.
  const Clock::time_point before_end = Clock::now();
  ASSERT_TRUE(store.complete(id));

  EXPECT_EQ(store.expire_stale(before_end + kFinishedSessionRetention - nanoseconds(1)), 0u);
  ASSERT_NE(store.get(id), nullptr);
  EXPECT_EQ(store.get(id)->state(), SessionState::Completed);
  EXPECT_EQ(store.session_port(id), "COM9");

  (void)store.expire_stale(Clock::now() + kFinishedSessionRetention + seconds(1));
  EXPECT_EQ(store.get(id), nullptr);
  EXPECT_FALSE(store.session_port(id).has_value());
  // A holder of the handle keeps a usable session.
  EXPECT_EQ(done->state(), SessionState::Completed);
}

TEST(SessionStore, AnActiveSessionIsNeverEvicted) {
  SessionStore store;
  const Clock::time_point t0 = Clock::now();
  auto session = store.create("COM2", seconds(600), t0);
  // Far past any retention: expiry ends it first, and the session is then kept as freshly finished.
  EXPECT_EQ(store.expire_stale(t0 + hours(48)), 1u);
  ASSERT_NE(store.get(session->id()), nullptr);
  EXPECT_EQ(store.get(session->id())->state(), SessionState::TimedOut);
}

TEST(SessionStore, OnlyTheMostRecentlyFinishedSessionsAreKeptBeyondTheCap) {
  SessionStore store;
  std::vector<SessionId> ids;
  for (std::size_t i = 0; i < kMaxFinishedSessions + 4; ++i) {
    auto session = store.create("COM" + std::to_string(i), seconds(600));
    ids.push_back(session->id());
  }
  auto active = store.create("COM-active", seconds(600));
  for (const auto& id : ids) ASSERT_TRUE(store.complete(id));
  // The count includes the finished sessions and the one active session.
  EXPECT_EQ(store.size(), kMaxFinishedSessions + 5);

  // Called without a time, expire_stale expires nothing here. It trims the finished sessions to
  // kMaxFinishedSessions, dropping the four that were completed first and keeping the active one.
  EXPECT_EQ(store.expire_stale(), 0u);
  EXPECT_EQ(store.size(), kMaxFinishedSessions + 1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(store.get(ids[i]) != nullptr, i >= 4);
  }
  EXPECT_NE(store.get(active->id()), nullptr);
}

TEST(SessionStore, CopiesOfTheHandleShareOneMap) {
  SessionStore store;
  // The copy and the original share one session map, so a session created through either is found
  // and changed through both.
  SessionStore copy = store;
  auto session = copy.create("COM6", seconds(1));
  EXPECT_EQ(store.get(session->id()), session);
  EXPECT_TRUE(store.stop(session->id()));
  EXPECT_EQ(copy.get(session->id())->state(), SessionState::Stopped);
}

TEST(ProbeEvent, IsCompactJsonWithKeysInDeclaredOrder) {
  const ProbeEvent event{"9600 8N1", "53 20 0D", "S .", 83, "detected (SICS)"};
  // The JSON is compact, with keys in field order and confidence as a bare number. Empty strings
  // stay as "".
  EXPECT_EQ(event.to_json(),
            R"j({"combination":"9600 8N1","raw_hex":"53 20 0D","raw_ascii":"S .","confidence":83,)j"
            R"j("status":"detected (SICS)"})j");
  const ProbeEvent last{"*", "", "", 0, "failed"};
  EXPECT_EQ(last.to_json(),
            R"({"combination":"*","raw_hex":"","raw_ascii":"","confidence":0,"status":"failed"})");
}

TEST(SessionState, NamesAndCodes) {
  struct Case {
    SessionState state;
    int code;
    const char* name;
  };
  // The stored codes run from 0 for Active to 3 for Completed, and each name is the enumerator's
  // name.
  const Case cases[] = {{SessionState::Active, 0, "Active"},
                        {SessionState::Stopped, 1, "Stopped"},
                        {SessionState::TimedOut, 2, "TimedOut"},
                        {SessionState::Completed, 3, "Completed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.state), c.code);
    EXPECT_EQ(session_state_name(c.state), c.name);
  }
}

}  // namespace
}  // namespace api_server
