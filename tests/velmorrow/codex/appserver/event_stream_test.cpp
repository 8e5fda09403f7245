// The event stream without a process: coalesced deltas, dropped raw reasoning,
// turn fences, tracked state, and what a wait returns in which order.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/concurrency/context.h"
#include "base/concurrency/signal.h"
#include "velmorrow/codex/appserver/client.h"
#include "velmorrow/codex/appserver/client_test_peer.h"
#include "velmorrow/codex/appserver/errors.h"
#include "velmorrow/internal/lines/bounded_text.h"

namespace velmorrow::codex::appserver {
namespace {

using namespace std::chrono_literals;
using Peer = ClientTestPeer;

// Fixture for the event queue with no process behind it: each test gets a fresh Client from
// New({}), and events enter through the peer tagged with the client's current generation, as if
// the live connection had received them.
class EventStreamTest : public testing::Test {
 protected:
  // Parses method and params into an Event with parseEvent, then queues it under the current
  // generation, so fences, coalescing and tracked state all apply as for a real notification.
  void push(std::string_view method, nlohmann::json params) {
    Peer::Push(*client_, parseEvent(method, std::move(params)));
  }
  // Each delta belongs to thread t1, and its turn defaults to "u1"; passing another turn puts the
  // stream in a separate group that only that turn's completion flushes.
  void delta(std::string_view item, std::string_view text, std::string_view turn = "u1") {
    push("item/agentMessage/delta",
         {{"threadId", "t1"}, {"turnId", turn}, {"itemId", item}, {"delta", text}});
  }
  // The item's "id" is what joins this completion to earlier deltas that carried the same itemId.
  void completed(nlohmann::json item, std::string_view turn = "u1") {
    push("item/completed", {{"threadId", "t1"}, {"turnId", turn}, {"item", std::move(item)}});
  }
  // Completing a turn also flushes that turn's unfinished streams, which come out ahead of the
  // turn_completed event.
  void turnCompleted(std::string_view turn) {
    push("turn/completed", {{"threadId", "t1"}, {"turn", {{"id", turn}, {"status", "completed"}}}});
  }
  // Every queued event, without waiting.
  std::vector<Event> drain() {
    // The context is cancelled before the loop, so NextEvent never blocks. Queued events still
    // come out first, and an empty queue then gives a kEventTimeout recovery error, which ends the
    // loop; any other error fails the expectation.
    std::vector<Event> events;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    for (;;) {
      auto event = client_->NextEvent(ctx);
      if (!event) {
        EXPECT_TRUE(IsRecovery(event.error(), kEventTimeout)) << event.error().message();
        return events;
      }
      events.push_back(std::move(*event));
    }
  }
  // Mapping events to their kind names lets a test compare order and kinds as one vector.
  static std::vector<std::string> kinds(const std::vector<Event>& events) {
    std::vector<std::string> names;
    for (const Event& event : events) names.emplace_back(EventKindName(event.Kind));
    return names;
  }

  // Built once per test, so the queue, generation and tracked state start empty each time.
  std::unique_ptr<Client> client_ = New({});
};

// "A" then "B" are joined into the completed item, which had no text. Only the merged
// assistant_message comes out, never the deltas themselves.
TEST_F(EventStreamTest, DeltasMergeIntoTheCompletedItem) {
  delta("i1", "A");
  delta("i1", "B");
  completed({{"id", "i1"}, {"type", "agentMessage"}});
  std::vector<Event> events = drain();
  ASSERT_EQ(kinds(events), std::vector<std::string>{"assistant_message"});
  EXPECT_EQ(events[0].Item["text"], "AB");
}

// For i1 the streamed "Hello world" extends the completed "Hello", so the streamed text is used.
// For i2 the streamed "streamed" does not extend "final", so the completed text stands, and the
// turn then has nothing left to flush.
TEST_F(EventStreamTest, CompletedTextKeptUnlessTheStreamExtendsIt) {
  delta("i1", "Hello");
  delta("i1", " world");
  completed({{"id", "i1"}, {"type", "agentMessage"}, {"text", "Hello"}});
  delta("i2", "streamed");
  completed({{"id", "i2"}, {"type", "agentMessage"}, {"text", "final"}});
  turnCompleted("u1");
  std::vector<Event> events = drain();
  ASSERT_EQ(kinds(events),
            (std::vector<std::string>{"assistant_message", "assistant_message", "turn_completed"}));
  EXPECT_EQ(events[0].Item["text"], "Hello world");
  EXPECT_EQ(events[1].Item["text"], "final");  // Its stream is gone: nothing flushed.
}

// A message streamed without end keeps as much as an answer may hold, whether its
// item completes or its turn flushes it, and says how much it left out.
TEST_F(EventStreamTest, AStreamKeepsTheBeginningOfItsTextUpToAnAnswersBound) {
  // For a bound of 10, piece is 6 bytes, so each item streams 1+6+6+1 = 14 bytes. The first 10 are
  // kept ("<" and nine "r"), and 4 are cut.
  const std::string piece(internal::lines::kMaxAnswerBytes / 2 + 1, 'r');
  for (const char* item : {"i1", "i2"}) {
    delta(item, "<");
    delta(item, piece);
    delta(item, piece);
    delta(item, "x");
  }
  // Only i1 completes as an item. i2 is emitted by the turn's flush, and the two must match in
  // text and cut count.
  completed({{"id", "i1"}, {"type", "agentMessage"}});
  turnCompleted("u1");
  std::vector<Event> events = drain();
  ASSERT_EQ(kinds(events),
            (std::vector<std::string>{"assistant_message", "assistant_message", "turn_completed"}));
  const std::string want = "<" + std::string(internal::lines::kMaxAnswerBytes - 1, 'r');
  for (int i = 0; i < 2; ++i) {
    const std::string& text = events[i].Item["text"].get_ref<const std::string&>();
    ASSERT_EQ(text.size(), want.size());
    EXPECT_TRUE(text == want);
    EXPECT_EQ(events[i].CutTextBytes, 4u);  // Three "r" and the "x".
  }
}

// Both i2 and r1 belong to u1, while "other" belongs to u2. Completing u1 flushes the agent
// message and then the summary, in that order, each with an item built from the deltas alone.
TEST_F(EventStreamTest, ATurnCompletionFlushesStreamsFirst) {
  delta("i2", "left over");
  push("item/reasoning/summaryTextDelta/delta",
       {{"threadId", "t1"}, {"turnId", "u1"}, {"itemId", "r1"}, {"delta", "thinking"}});
  delta("other", "x", "u2");
  turnCompleted("u1");
  std::vector<Event> events = drain();
  ASSERT_EQ(kinds(events),
            (std::vector<std::string>{"assistant_message", "reasoning_summary", "turn_completed"}));
  EXPECT_EQ(events[0].Item,
            (nlohmann::json{{"id", "i2"}, {"type", "agentMessage"}, {"text", "left over"}}));
  // The flushed event takes its Method from the delta notification, because no item/completed ever
  // arrived for it.
  EXPECT_EQ(events[0].Method, "item/agentMessage/delta");
  EXPECT_EQ(events[1].Item,
            (nlohmann::json{{"id", "r1"}, {"type", "reasoningSummary"}, {"text", "thinking"}}));
  turnCompleted("u2");  // Its stream was kept apart.
  std::vector<Event> later = drain();
  ASSERT_EQ(kinds(later), (std::vector<std::string>{"assistant_message", "turn_completed"}));
  EXPECT_EQ(later[0].Item["text"], "x");
}

// r1 streams raw reasoning text, and r2's completed reasoning item has no summary. Neither reaches
// the queue, so only the turn's completion does.
TEST_F(EventStreamTest, RawReasoningIsNeverForwarded) {
  push("item/reasoning/textDelta/delta",
       {{"threadId", "t1"}, {"turnId", "u1"}, {"itemId", "r1"}, {"delta", "raw"}});
  push("item/reasoning/summaryTextDelta/delta",
       {{"threadId", "t1"}, {"turnId", "u1"}, {"itemId", "r2"}, {"delta", "summary"}});
  completed({{"id", "r2"}, {"type", "reasoning"}});  // No "summary": raw, and its stream goes.
  turnCompleted("u1");
  EXPECT_EQ(kinds(drain()), std::vector<std::string>{"turn_completed"});
}

// Once u1 has completed, a later completion for u1 is dropped, while an item from u2 still passes.
TEST_F(EventStreamTest, ACompletedTurnIsFenced) {
  turnCompleted("u1");
  completed({{"id", "late"}, {"type", "agentMessage"}, {"text", "late"}}, "u1");
  completed({{"id", "next"}, {"type", "agentMessage"}, {"text", "next"}}, "u2");
  std::vector<Event> events = drain();
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"turn_completed", "assistant_message"}));
  EXPECT_EQ(events[1].TurnID, "u2");
}

// A turn completion without turnId fences events on t1 that also lack a turnId. The idle status is
// dropped from the queue, but the one tagged u9 passes and sets the status to busy.
TEST_F(EventStreamTest, ACompletionWithoutTurnIDFencesTheThreadWithoutTurn) {
  push("turn/completed", {{"threadId", "t1"}});
  push("thread/status/changed", {{"threadId", "t1"}, {"status", "idle"}});
  push("thread/status/changed", {{"threadId", "t1"}, {"turnId", "u9"}, {"status", "busy"}});
  EXPECT_EQ(kinds(drain()), (std::vector<std::string>{"turn_completed", "thread_status"}));
  EXPECT_EQ(client_->State().ThreadStatus, "busy");
}

// The status can come from a nested thread.state. A status change with no status resets it to
// empty, and a turn/started without a turn id leaves ActiveTurnID as it was.
TEST_F(EventStreamTest, TrackedStatusAndTurn) {
  push("thread/status/changed", {{"thread", {{"state", "active"}}}});
  EXPECT_EQ(client_->State().ThreadStatus, "active");
  push("thread/status/changed", {{"threadId", "t1"}});
  EXPECT_EQ(client_->State().ThreadStatus, "");
  push("turn/started", {{"threadId", "t1"}, {"turn", {{"id", "u5"}}}});
  push("turn/started", {{"threadId", "t1"}});
  EXPECT_EQ(client_->State().ActiveTurnID, "u5");
  turnCompleted("u5");
  EXPECT_EQ(client_->State().ActiveTurnID, "u5");  // Nothing clears it at turn end.
}

// Precedence when the context has already ended: a queued event is returned first, and the
// cancellation is reported only once the queue is empty.
TEST_F(EventStreamTest, NextEventPrecedence) {
  auto [expired, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // A queued event beats an ended context.
  push("thread/started", {{"threadId", "t1"}});
  ASSERT_TRUE(client_->NextEvent(expired));
  auto timeout = client_->NextEvent(expired);
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().message(),
            "codex app-server: recovery required: event_timeout: context canceled");

  // A queued event beats the recorded failure, which beats the timeout.
  push("thread/started", {{"threadId", "t1"}});
  // The failure is recorded under the current generation, so it applies to this connection.
  Peer::Fail(*client_, base::WithDetail(ErrConnectionFailed, "unexpected EOF"));
  ASSERT_TRUE(client_->NextEvent(expired));
  auto failed = client_->NextEvent(expired);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "codex app-server: connection failed: unexpected EOF");
}

// The predicate rejects the queued plan after firing scanned, so the waiter is parked. Starting a
// new generation then wakes it, and because its generation is stale it returns connection_replaced
// instead of waiting on.
TEST_F(EventStreamTest, AWaitBegunUnderAnEarlierConnectionIsReplaced) {
  completed({{"id", "a"}, {"type", "plan"}});
  base::Signal scanned;  // The waiter has noted its generation and looked at the queue.
  // The 30s timeout bounds the test if the wakeup never reaches the waiter.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  std::optional<base::Result<Event>> result;
  std::thread waiter([&, ctx = ctx] {
    result = Peer::WaitEvent(*client_, ctx, [&](const Event&) -> base::Result<bool> {
      scanned.Fire();
      return false;
    });
  });
  scanned.Wait();
  Peer::StartNewGeneration(*client_);
  waiter.join();
  cancel();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message(),
            "codex app-server: recovery required: connection_replaced: event wait belongs to an "
            "earlier connection");
}

// The predicate accepts only "b". That event is removed and returned, while "a" and "c" stay
// queued in their original order.
TEST_F(EventStreamTest, WaitEventTakesTheFirstAcceptedAndKeepsTheOthersInOrder) {
  for (const char* id : {"a", "b", "c"}) completed({{"id", id}, {"type", "plan"}});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto second = Peer::WaitEvent(*client_, ctx, [](const Event& event) -> base::Result<bool> {
    return event.ExecutionID() == "b";
  });
  cancel();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ExecutionID(), "b");
  std::vector<Event> rest = drain();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].ExecutionID(), "a");
  EXPECT_EQ(rest[1].ExecutionID(), "c");
}

// An error from the predicate is returned unchanged, and the event it was judging stays queued.
TEST_F(EventStreamTest, APredicateFailureEndsTheWaitAndLeavesTheQueue) {
  completed({{"id", "a"}, {"type", "plan"}});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto failed = Peer::WaitEvent(*client_, ctx, [](const Event&) -> base::Result<bool> {
    return base::Fail(base::New("mismatch"));
  });
  cancel();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "mismatch");
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(EventStreamTest, AWaiterWakesForAnEventPushedLater) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  std::optional<base::Result<Event>> result;
  // The waiter may block before the push or find the event already queued; either way it returns
  // t7 within the timeout.
  std::thread waiter([&, ctx = ctx] { result = client_->NextEvent(ctx); });
  push("thread/started", {{"threadId", "t7"}});
  waiter.join();
  cancel();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->ThreadID, "t7");
}

}  // namespace
}  // namespace velmorrow::codex::appserver
