// The session event log against the fake backend: numbering under adopted cursors,
// hold-back and release, batching, conflicts, stale epochs, refusals, restarts.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "workercore/command.h"
#include "workercore/report.h"
#include "workerhttp/execution/session_event_batch.h"
#include "workerhttp/execution/session_log_interest.h"
#include "workerhttp/execution_test_support.h"

namespace {

using workercore::SessionEvent;
using workerhttp::testing_support::cursorCommand;
using workerhttp::testing_support::executionCommand;
using workerhttp::testing_support::ExecutionFixture;
using workerhttp::testing_support::kWorkerID;

constexpr std::int64_t kMaxSeq = std::numeric_limits<std::int64_t>::max();

SessionEvent event(std::string type, std::string text, std::chrono::nanoseconds delay = {}) {
  SessionEvent made;
  made.Actor = type == "user_message" ? "user" : "assistant";
  made.Type = std::move(type);
  made.Text = std::move(text);
  made.EventAt = "2026-01-01T00:00:00Z";
  made.DeliveryDelay = delay;
  return made;
}

class SessionEventTest : public ExecutionFixture {
 protected:
  void SetUp() override {
    ExecutionFixture::SetUp();
    client_ = executionClient();
  }
  // The session's cursor becomes (epoch, latest + 1), and so does the fake's log.
  void adoptCursor(const std::string& session, std::int64_t epoch, std::int64_t latest) {
    server_->State().Events().SetLog(session, epoch, latest);
    ASSERT_FALSE(client_->adoptEventCursors({cursorCommand(session, epoch, latest)}));
  }
  std::vector<std::string> texts(const std::string& session) {
    std::vector<std::string> all;
    for (const auto& e : server_->State().Events().Events(session))
      all.push_back(e.value("text", ""));
    return all;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges(const std::string& session) {
    return server_->State().Events().BatchRanges(session);
  }
  std::size_t eventPosts() const {
    std::size_t count = 0;
    for (const auto& request : server_->Log().All())
      if (request.Path.ends_with("/events")) ++count;
    return count;
  }
  workerhttp::eventCursor savedCursor(const std::string& session) {
    return savedJournal().eventCursors[session];
  }
  // A new client, whose appends wait while a session's queue holds over `maxUnsent`.
  void boundUnsent(std::size_t maxUnsent, bool journaled = true) {
    workerhttp::ClientConfig cfg = config();
    cfg.Events.MaxUnsentEvents = maxUnsent;
    if (!journaled) cfg.JournalPath.clear();
    client_.reset();
    client_ = newClient(cfg);
  }
  std::unique_ptr<workerhttp::Client> client_;
};

TEST_F(SessionEventTest, EventsAreNumberedFromTheCursor) {
  adoptCursor("s1", 3, 9);
  ASSERT_FALSE(appendSent(*client_, " s1 ", event("assistant_message", "a")));
  ASSERT_FALSE(appendSent(*client_, "s1", event("assistant_message", "b")));
  auto events = server_->State().Events().Events("s1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["session_seq"], 10);
  EXPECT_EQ(events[1]["session_seq"], 11);
  EXPECT_EQ(savedCursor("s1"), (workerhttp::eventCursor{3, 12}));
}

// An undelayed event is sealed with its append, so the one save that holds the event
// holds its seal too and the send needs none; the acknowledged batch leaves the file
// with the next save (a crash before it sends the batch again under its identity), or
// with the close.
TEST_F(SessionEventTest, AnUndelayedEventCostsOneSave) {
  adoptCursor("s1", 0, 0);
  const std::uint64_t before = client_->JournalSavesWritten();
  ASSERT_FALSE(appendSent(*client_, "s1", event("assistant_message", "a")));
  EXPECT_EQ(client_->JournalSavesWritten() - before, 1u);
  EXPECT_EQ(texts("s1"), (std::vector<std::string>{"a"}));
  auto saved = savedJournal().pendingSessionEvents;
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].SendAfter, 0);  // Saved sealed, as it was sent.
  ASSERT_FALSE(appendSent(*client_, "s1", event("assistant_message", "b")));
  EXPECT_EQ(client_->JournalSavesWritten() - before, 2u);
  EXPECT_EQ(texts("s1"), (std::vector<std::string>{"a", "b"}));
  saved = savedJournal().pendingSessionEvents;
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Event, workerhttp::encodedSessionEvent(event("assistant_message", "b")));
  ASSERT_FALSE(client_->Close());
  EXPECT_TRUE(savedJournal().pendingSessionEvents.empty());
}

// A backlog of events appended at once is numbered in order, journalled by one save
// (which also seals every full batch; the send seals the short last one with one more)
// and sent in full batches, not one request and one save per event or per batch.
TEST_F(SessionEventTest, ManyEventsAtOnceAreJournalledTogetherAndGoOutInFullBatches) {
  adoptCursor("s1", 0, 0);
  std::vector<SessionEvent> backlog;
  std::vector<std::string> want;
  const auto full = static_cast<std::int64_t>(workerhttp::kMaxBatchEvents);
  const std::int64_t count = 3 * full + 2;
  for (std::int64_t i = 0; i < count; ++i) {
    want.push_back("e" + std::to_string(i));
    backlog.push_back(event("tool_call", want.back()));
  }
  const std::uint64_t before = client_->JournalSavesWritten();
  ASSERT_FALSE(appendSent(*client_, "s1", backlog));
  EXPECT_EQ(client_->JournalSavesWritten() - before, 2u);
  EXPECT_EQ(texts("s1"), want);
  EXPECT_EQ(eventPosts(), 4u);
  EXPECT_EQ(ranges("s1"),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{
                {1, full}, {full + 1, 2 * full}, {2 * full + 1, 3 * full}, {3 * full + 1, count}}));
  EXPECT_EQ(savedCursor("s1"), (workerhttp::eventCursor{0, count + 1}));
}

TEST_F(SessionEventTest, RefusedEventsChangeNothing) {
  adoptCursor("s1", 0, 0);
  struct Case {
    const char* name;
    std::string session;
    SessionEvent event;
    const char* want;
  };
  SessionEvent blankActor = event("tool_call", "x");
  blankActor.Actor = " ";
  SessionEvent spaced = event("tool_call", "x");
  spaced.EventAt = "2026-01-01 00:00:00Z";
  const Case cases[] = {
      {"BlankActor", "s1", blankActor, "Session event identity is incomplete"},
      {"BlankSession", " ", event("tool_call", "x"), "Session event identity is incomplete"},
      {"NoCursor", "s2", event("tool_call", "x"), "Session s2 has no accepted event cursor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(appendSent(*client_, c.session, c.event).message(), c.want);
  }
  base::Error err = appendSent(*client_, "s1", spaced);
  EXPECT_EQ(err.message().rfind("Session event timestamp is invalid: ", 0), 0u) << err.message();
  EXPECT_EQ(eventPosts(), 0u);
  EXPECT_EQ(savedCursor("s1"), (workerhttp::eventCursor{0, 1}));
}

TEST_F(SessionEventTest, BlankTimestampIsStampedInUTC) {
  adoptCursor("s1", 0, 0);
  SessionEvent unstamped = event("assistant_message", "a");
  unstamped.EventAt = "";
  ASSERT_FALSE(appendSent(*client_, "s1", unstamped));
  std::string stamped = server_->State().Events().Events("s1").at(0)["event_ts"];
  EXPECT_EQ(stamped, base::FormatRFC3339Nano(clock_.Now()));
  EXPECT_EQ(stamped.back(), 'Z');
}

TEST_F(SessionEventTest, HeldToolCallLeavesAheadOfTheNextUndelayedEvent) {
  adoptCursor("s1", 0, 0);
  ASSERT_FALSE(client_->adoptLogInterest(workerhttp::sessionLogInterest{{"other"}, 15000}));
  const auto delay = client_->IntermediateEventDeliveryDelay("s1");
  EXPECT_EQ(delay, std::chrono::seconds(5));
  EXPECT_EQ(client_->IntermediateEventDeliveryDelay("other"), std::chrono::nanoseconds::zero());
  ASSERT_FALSE(appendSent(*client_, "s1", event("tool_call", "ls", delay)));
  EXPECT_EQ(eventPosts(), 0u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(appendSent(*client_, "s1", event("assistant_message", "done")));
  EXPECT_EQ(eventPosts(), 1u);
  EXPECT_EQ(texts("s1"), (std::vector<std::string>{"ls", "done"}));
  EXPECT_EQ(ranges("s1"), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}}));
}

TEST_F(SessionEventTest, ReplyWithoutInterestReleasesHeldEvents) {
  adoptCursor("s1", 0, 0);
  ASSERT_FALSE(client_->adoptLogInterest(workerhttp::sessionLogInterest{{}, 15000}));
  ASSERT_FALSE(appendSent(*client_, "s1", event("tool_call", "ls", std::chrono::seconds(5))));
  ASSERT_FALSE(client_->recoverSessionEvents(ctx_));
  EXPECT_EQ(eventPosts(), 0u);
  ASSERT_FALSE(client_->adoptLogInterest(std::nullopt));
  EXPECT_EQ(client_->IntermediateEventDeliveryDelay("s1"), std::chrono::nanoseconds::zero());
  ASSERT_FALSE(client_->recoverSessionEvents(ctx_));
  EXPECT_EQ(texts("s1"), std::vector<std::string>{"ls"});
}

TEST_F(SessionEventTest, ConflictRenumbersAfterTheBackendsLatest) {
  adoptCursor("s1", 2, 39);  // Cursor (2, 40).
  server_->State().Events().SetLog("s1", 2, 41);
  ASSERT_FALSE(appendSent(*client_, "s1", event("assistant_message", "a")));
  EXPECT_EQ(ranges("s1"), (std::vector<std::pair<std::int64_t, std::int64_t>>{{42, 42}}));
  EXPECT_EQ(savedCursor("s1"), (workerhttp::eventCursor{2, 43}));
  EXPECT_TRUE(settledJournal(*client_).pendingSessionEvents.empty());
}

// A restarted worker finds `count` due events of s1 (epoch 0, numbers 1 on) in its
// journal; the fake's log already holds 5 of that epoch, so the first batch conflicts.
// Every queued event is then renumbered, and they go out in full batches, not one
// request per event.
TEST_F(SessionEventTest, RenumberedEventsGoOutInFullBatches) {
  constexpr std::int64_t kCount = 300;
  ASSERT_FALSE(client_->Close());
  workerhttp::JournalState state;
  state.eventCursors["s1"] = workerhttp::eventCursor{0, kCount + 1};
  for (std::int64_t seq = 1; seq <= kCount; ++seq) {
    workerhttp::journalSessionEvent queued{
        .SendAfter = 1,
        .Sequence = static_cast<std::uint64_t>(seq),
        .SessionID = "s1",
        .LogEpoch = 0,
        .SessionSeq = seq,
        .Event = workerhttp::encodedSessionEvent(event("tool_call", std::to_string(seq)))};
    queued.BatchID = workerhttp::sessionEventBatchID(queued);
    state.pendingSessionEvents.Append(std::move(queued));
  }
  testsupport::WriteFileText(statePath("journal.json"), workerhttp::EncodeJournal(state));
  client_ = executionClient();
  server_->State().Events().SetLog("s1", 0, 5);
  ASSERT_FALSE(client_->recoverSessionEvents(ctx_));
  EXPECT_EQ(ranges("s1"),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{6, 133}, {134, 261}, {262, 305}}));
  EXPECT_EQ(eventPosts(), 4u);
  EXPECT_TRUE(settledJournal(*client_).pendingSessionEvents.empty());
}

// After a conflict a staged terminal event must not keep a number that a renumbered
// queued event takes: "ls" (10) waits, "final" is staged as 11, and the backend
// answers that it already has 10.
TEST_F(SessionEventTest, ConflictRenumbersStagedEventsSoNoNumberIsGivenTwice) {
  adoptCursor("s1", 0, 9);  // Cursor (0, 10).
  server_->AddFault({"POST", "/worker/sessions/s1/events"},
                    fakebackend::StatusFault(503, "", "down"));
  ASSERT_TRUE(appendSent(*client_, "s1", event("tool_call", "ls")));
  ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c1", event("assistant_message", "final")));
  server_->State().Events().SetLog("s1", 0, 10);
  ASSERT_FALSE(client_->recoverSessionEvents(ctx_));
  ASSERT_FALSE(appendSent(*client_, "s1", event("tool_call", "pwd")));
  // The file as written: loading it would move the staged event into the queue.
  nlohmann::json saved = writtenJournal();
  std::set<std::int64_t> numbers;
  for (const auto& [first, last] : ranges("s1"))
    for (std::int64_t seq = first; seq <= last; ++seq) EXPECT_TRUE(numbers.insert(seq).second);
  ASSERT_EQ(saved["terminal_events"]["c1"].size(), 1u);
  const std::int64_t staged = saved["terminal_events"]["c1"][0]["session_seq"];
  EXPECT_FALSE(numbers.contains(staged)) << staged;
  EXPECT_EQ(ranges("s1"), (std::vector<std::pair<std::int64_t, std::int64_t>>{{11, 11}, {13, 13}}));
  EXPECT_EQ(staged, 12);
  EXPECT_EQ(saved["event_cursors"]["s1"]["next_seq"], 14);
}

TEST_F(SessionEventTest, StaleEpochDropsTheSessionAndTheLoopGoesOn) {
  adoptCursor("s1", 3, 0);
  adoptCursor("s2", 0, 0);
  ASSERT_FALSE(client_->adoptLogInterest(workerhttp::sessionLogInterest{{}, 15000}));
  const auto held = std::chrono::seconds(5);
  ASSERT_FALSE(appendSent(*client_, "s1", event("tool_call", "old", held)));
  ASSERT_FALSE(appendSent(*client_, "s2", event("tool_call", "kept", held)));
  server_->State().Events().SetLog("s1", 4, 0);  // The history was cleared.
  ASSERT_FALSE(client_->adoptLogInterest(std::nullopt));
  base::Error err = client_->recoverSessionEvents(ctx_);
  EXPECT_NE(err.message().find("stale event batch"), std::string::npos) << err.message();
  EXPECT_EQ(texts("s2"), std::vector<std::string>{"kept"});
  workerhttp::JournalState state = settledJournal(*client_);
  EXPECT_TRUE(state.pendingSessionEvents.empty());
  EXPECT_FALSE(state.eventCursors.contains("s1"));
  EXPECT_EQ(appendSent(*client_, "s1", event("tool_call", "x")).message(),
            "Session s1 has no accepted event cursor");
}

TEST_F(SessionEventTest, RefusedBatchIsDroppedAndAnUnavailableBackendKeepsIt) {
  adoptCursor("s1", 0, 0);
  server_->AddFault({"POST", "/worker/sessions/s1/events"},
                    fakebackend::StatusFault(422, "invalid_event", "bad"));
  base::Error refused = appendSent(*client_, "s1", event("tool_call", "a"));
  EXPECT_NE(refused.message().find("422"), std::string::npos) << refused.message();
  EXPECT_TRUE(settledJournal(*client_).pendingSessionEvents.empty());

  server_->AddFault({"POST", "/worker/sessions/s1/events"},
                    fakebackend::StatusFault(503, "", "down"));
  base::Error down = appendSent(*client_, "s1", event("tool_call", "b"));
  EXPECT_NE(down.message().find("503"), std::string::npos) << down.message();
  ASSERT_EQ(savedJournal().pendingSessionEvents.size(), 1u);
  ASSERT_FALSE(client_->recoverSessionEvents(ctx_));
  EXPECT_EQ(texts("s1"), std::vector<std::string>{"b"});
}

TEST_F(SessionEventTest, BatchIdentityIsKeptAcrossARestart) {
  adoptCursor("s1", 0, 0);
  server_->AddFault({"POST", "/worker/sessions/s1/events"},
                    fakebackend::StatusFault(503, "", "down"));
  ASSERT_TRUE(appendSent(*client_, "s1", event("tool_call", "a")));
  const std::string sent = nlohmann::json::parse(server_->Log().All().back().Body)["batch_id"];
  ASSERT_FALSE(client_->Close());
  client_ = executionClient();
  ASSERT_FALSE(client_->recoverSessionEvents(ctx_));
  EXPECT_EQ(server_->State().Events().Batches("s1"), std::vector<std::string>{sent});
}

TEST_F(SessionEventTest, CursorAdoptionOfANewerEpochDropsOlderEvents) {
  adoptCursor("s1", 3, 19);  // Cursor (3, 20).
  server_->AddFault({"POST", "/worker/sessions/s1/events"},
                    fakebackend::StatusFault(503, "", "down"));
  ASSERT_TRUE(appendSent(*client_, "s1", event("tool_call", "a")));
  ASSERT_FALSE(client_->adoptEventCursors({cursorCommand("s1", 4, 7)}));
  EXPECT_EQ(savedCursor("s1"), (workerhttp::eventCursor{4, 8}));
  EXPECT_TRUE(savedJournal().pendingSessionEvents.empty());
  ASSERT_FALSE(client_->adoptEventCursors({cursorCommand("s1", 3, 30)}));
  EXPECT_EQ(savedCursor("s1"), (workerhttp::eventCursor{4, 8}));
}

TEST_F(SessionEventTest, PromotionSendsStagedEventsAndNothingWithoutThem) {
  adoptCursor("s1", 0, 0);
  ASSERT_FALSE(client_->PromoteTerminalEvents(ctx_, " "));
  ASSERT_FALSE(client_->PromoteTerminalEvents(ctx_, "c9"));
  ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c1", event("assistant_message", "final")));
  EXPECT_EQ(eventPosts(), 0u);
  ASSERT_FALSE(client_->PromoteTerminalEvents(ctx_, "c1"));
  ASSERT_FALSE(client_->SettleSessionEvents(ctx_, "s1"));
  EXPECT_EQ(texts("s1"), std::vector<std::string>{"final"});
  EXPECT_TRUE(savedJournal().pendingTerminalEvents.empty());
}

// A cursor at the top of the 64-bit range leaves no number for another event: it
// is refused with a log line and nothing is adopted. A cursor with room for one
// event numbers it and then refuses the next. Every journal written meanwhile loads.
TEST_F(SessionEventTest, CursorsWithoutRoomAreRefused) {
  testsupport::LogCapture log;
  adoptCursor("s1", 1, 4);  // Cursor (1, 5).
  for (std::int64_t latest : {kMaxSeq, kMaxSeq - 1}) {
    SCOPED_TRACE(latest);
    ASSERT_FALSE(
        client_->adoptEventCursors({cursorCommand("s1", 1, latest), cursorCommand("s1", 2, latest),
                                    cursorCommand("s2", 0, latest)}));
  }
  EXPECT_EQ(log.Count("refused event cursor"), 6);
  EXPECT_TRUE(log.Contains("refused event cursor session=s2 log_epoch=0 latest_seq=" +
                           std::to_string(kMaxSeq) + ": no room for another event"));
  workerhttp::JournalState state = savedJournal();
  EXPECT_EQ(state.eventCursors["s1"], (workerhttp::eventCursor{1, 5}));
  EXPECT_FALSE(state.eventCursors.contains("s2"));

  adoptCursor("s3", 0, kMaxSeq - 2);
  ASSERT_FALSE(appendSent(*client_, "s3", event("tool_call", "last")));
  EXPECT_EQ(appendSent(*client_, "s3", event("tool_call", "over")).message(),
            "Session s3 event cursor is exhausted at " + std::to_string(kMaxSeq));
  EXPECT_EQ(ranges("s3"),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{kMaxSeq - 1, kMaxSeq - 1}}));
  EXPECT_EQ(savedCursor("s3"), (workerhttp::eventCursor{0, kMaxSeq}));
  ASSERT_FALSE(client_->Close());
  client_ = executionClient();
  ASSERT_NE(client_, nullptr);
}

// A conflict reply whose latest sequence leaves no room to renumber the queue is
// refused: the events keep their numbers, stay queued across a restart, and go out
// once the backend answers with a usable sequence.
TEST_F(SessionEventTest, ConflictReplyWithoutRoomIsRefused) {
  testsupport::LogCapture log;
  adoptCursor("s1", 1, 0);  // Cursor (1, 1).
  for (std::int64_t latest : {kMaxSeq, kMaxSeq - 1}) {
    SCOPED_TRACE(latest);
    server_->State().Events().SetLog("s1", 1, latest);
    base::Error err = appendSent(*client_, "s1", event("user_message", "hi"));
    EXPECT_EQ(err.message().rfind("Session s1 event conflict reply refused: latest_seq " +
                                      std::to_string(latest) + " leaves no room",
                                  0),
              0u)
        << err.message();
  }
  EXPECT_EQ(log.Count("refused session event conflict reply session=s1"), 2);
  workerhttp::JournalState state = savedJournal();
  ASSERT_EQ(state.pendingSessionEvents.size(), 2u);
  EXPECT_EQ(state.pendingSessionEvents[0].SessionSeq, 1);
  EXPECT_EQ(state.pendingSessionEvents[1].SessionSeq, 2);
  EXPECT_EQ(state.eventCursors["s1"], (workerhttp::eventCursor{1, 3}));
  ASSERT_FALSE(client_->Close());
  client_ = executionClient();
  ASSERT_NE(client_, nullptr);
  server_->State().Events().SetLog("s1", 1, 7);
  ASSERT_FALSE(client_->recoverSessionEvents(ctx_));
  EXPECT_EQ(texts("s1"), (std::vector<std::string>{"hi", "hi"}));
  EXPECT_EQ(savedCursor("s1"), (workerhttp::eventCursor{1, 10}));
}

// Sessions send at once: one session's batch on the wire holds back only its own
// session. The backend answers neither batch until both are in flight (or the bound
// passes, when one lock over every send keeps the second append back).
TEST_F(SessionEventTest, SessionsSendAtOnce) {
  adoptCursor("s1", 0, 0);
  adoptCursor("s2", 0, 0);
  std::mutex mu;
  std::condition_variable arrived;
  int inFlight = 0;
  bool together = false;
  server_->SetRequestObserver([&](const fakebackend::RecordedRequest& request) {
    if (!request.Path.ends_with("/events")) return;
    std::unique_lock lock(mu);
    ++inFlight;
    arrived.notify_all();
    together |= arrived.wait_for(lock, std::chrono::seconds(30), [&] { return inFlight >= 2; });
  });
  {
    std::jthread second(
        [&] { EXPECT_FALSE(appendSent(*client_, "s2", event("assistant_message", "b"))); });
    EXPECT_FALSE(appendSent(*client_, "s1", event("assistant_message", "a")));
  }
  server_->SetRequestObserver(nullptr);
  EXPECT_TRUE(together);
  EXPECT_EQ(texts("s1"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(texts("s2"), (std::vector<std::string>{"b"}));
}

// A held append sends only its own session's due events: it returns while another
// session's batch is still on the wire. The backend holds that batch until the held
// append has returned (or the bound passes, when the append waits for every session's
// send).
TEST_F(SessionEventTest, HeldAppendDoesNotWaitForOtherSessionsSend) {
  adoptCursor("s1", 0, 0);
  adoptCursor("s2", 0, 0);
  std::mutex mu;
  std::condition_variable changed;
  bool onWire = false;
  bool heldReturned = false;
  bool heldThrough = false;
  server_->SetRequestObserver([&](const fakebackend::RecordedRequest& request) {
    if (!request.Path.ends_with("/events")) return;
    std::unique_lock lock(mu);
    onWire = true;
    changed.notify_all();
    heldThrough = changed.wait_for(lock, std::chrono::seconds(30), [&] { return heldReturned; });
  });
  {
    std::jthread other(
        [&] { EXPECT_FALSE(appendSent(*client_, "s2", event("assistant_message", "b"))); });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return onWire; }));
    }
    EXPECT_FALSE(appendSent(*client_, "s1", event("tool_call", "a", std::chrono::hours(1))));
    std::lock_guard lock(mu);
    heldReturned = true;
    changed.notify_all();
  }
  server_->SetRequestObserver(nullptr);
  EXPECT_TRUE(heldThrough);
  EXPECT_EQ(texts("s2"), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(texts("s1").empty());
}

// Holds each events POST of a session until the test passes it on (one at a time, or all
// at once), or a bound passes, which the test then reports as a failure.
class heldEventPosts {
 public:
  heldEventPosts(fakebackend::FakeBackendServer& server, std::string session)
      : server_(server), path_("/" + std::move(session) + "/events") {
    server_.SetRequestObserver([this](const fakebackend::RecordedRequest& request) {
      if (!request.Path.ends_with(path_)) return;
      std::unique_lock lock(mu_);
      const int mine = ++arrived_;
      changed_.notify_all();
      if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return passed_ >= mine; }))
        heldTooLong_ = true;
    });
  }
  ~heldEventPosts() {
    Open();
    server_.SetRequestObserver(nullptr);
  }
  // Waits until the n-th post has arrived.
  bool Arrived(int n = 1) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= n; });
  }
  // Lets the first n posts go.
  void Pass(int n) {
    std::lock_guard lock(mu_);
    passed_ = std::max(passed_, n);
    changed_.notify_all();
  }
  void Open() { Pass(std::numeric_limits<int>::max()); }
  bool HeldTooLong() {
    std::lock_guard lock(mu_);
    return heldTooLong_;
  }

 private:
  fakebackend::FakeBackendServer& server_;
  const std::string path_;
  std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int passed_ = 0;
  bool heldTooLong_ = false;
};

// The loop appending a session's events never waits for their requests: while the
// first batch is on the wire, the next appends return once journalled, and what they
// queued leaves in full batches, in order, once the backend answers.
TEST_F(SessionEventTest, AppendsReturnWhileABatchIsOnTheWire) {
  adoptCursor("s1", 0, 0);
  heldEventPosts held(*server_, "s1");
  ASSERT_FALSE(client_->AppendSessionEvent(ctx_, "s1", event("tool_call", "e0")));
  ASSERT_TRUE(held.Arrived());
  std::vector<std::string> want{"e0"};
  const std::int64_t count = 2 * workerhttp::kMaxBatchEvents + 10;
  for (std::int64_t i = 1; i <= count; ++i) {
    want.push_back("e" + std::to_string(i));
    ASSERT_FALSE(client_->AppendSessionEvent(ctx_, "s1", event("tool_call", want.back())));
  }
  EXPECT_EQ(savedJournal().pendingSessionEvents.size(), want.size());  // All journalled.
  held.Open();
  ASSERT_FALSE(client_->SettleSessionEvents(ctx_, "s1"));
  EXPECT_FALSE(held.HeldTooLong());
  EXPECT_EQ(texts("s1"), want);
  const std::int64_t full = workerhttp::kMaxBatchEvents;
  EXPECT_EQ(ranges("s1"),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{
                {1, 1}, {2, full + 1}, {full + 2, 2 * full + 1}, {2 * full + 2, count + 1}}));
}

// A session's batch on the wire holds neither another session's append nor its send.
TEST_F(SessionEventTest, OneSessionsBatchOnTheWireHoldsNoOtherSession) {
  adoptCursor("s1", 0, 0);
  adoptCursor("s2", 0, 0);
  heldEventPosts held(*server_, "s1");
  ASSERT_FALSE(client_->AppendSessionEvent(ctx_, "s1", event("tool_call", "a")));
  ASSERT_TRUE(held.Arrived());
  ASSERT_FALSE(appendSent(*client_, "s2", event("tool_call", "b")));
  EXPECT_EQ(texts("s2"), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(texts("s1").empty());
  held.Open();
  ASSERT_FALSE(client_->SettleSessionEvents(ctx_, "s1"));
  EXPECT_EQ(texts("s1"), (std::vector<std::string>{"a"}));
}

// Staging the turn's answer is journal work: it never waits for the session's batch on the
// wire, so an agent's stream of assistant messages is not paced by the backend.
TEST_F(SessionEventTest, StagingAnAnswerDoesNotWaitForABatchOnTheWire) {
  adoptCursor("s1", 0, 0);
  heldEventPosts held(*server_, "s1");
  ASSERT_FALSE(client_->AppendSessionEvent(ctx_, "s1", event("tool_call", "a")));
  ASSERT_TRUE(held.Arrived());
  ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c1", event("assistant_message", "final")));
  EXPECT_FALSE(held.HeldTooLong()) << "the staging waited for the batch on the wire";
  held.Open();
  ASSERT_FALSE(client_->SettleSessionEvents(ctx_, "s1"));
  EXPECT_EQ(texts("s1"), (std::vector<std::string>{"a"}));
}

// Past the unsent bound an append waits for the session's sends: its context ends the
// wait (the events stay journalled), and a batch that leaves ends it too. A worker that
// keeps its journal in memory only (one not started by the Manager) has the same bound,
// and its appends wake the sender as well.
struct UnsentBoundCase {
  const char* name;
  bool journaled;
};
constexpr UnsentBoundCase kUnsentBoundCases[] = {{"Journalled", true}, {"InMemoryOnly", false}};
class UnsentBoundTest : public SessionEventTest,
                        public testing::WithParamInterface<UnsentBoundCase> {};
TEST_P(UnsentBoundTest, AppendsWaitPastTheUnsentBound) {
  boundUnsent(3, GetParam().journaled);
  adoptCursor("s1", 0, 0);
  heldEventPosts held(*server_, "s1");
  ASSERT_FALSE(client_->AppendSessionEvent(ctx_, "s1", event("tool_call", "e0")));
  ASSERT_TRUE(held.Arrived());
  ASSERT_FALSE(client_->AppendSessionEvents(ctx_, "s1",
                                            {event("tool_call", "e1"), event("tool_call", "e2")}));
  auto [bounded, cancel] = base::Scoped(base::WithTimeout(ctx_, std::chrono::milliseconds(50)));
  EXPECT_TRUE(base::Is(client_->AppendSessionEvent(bounded, "s1", event("tool_call", "e3")),
                       base::ErrDeadlineExceeded));
  if (GetParam().journaled) {
    EXPECT_EQ(savedJournal().pendingSessionEvents.size(), 4u);
  }
  base::Error waited;
  {
    std::jthread appending(
        [&] { waited = client_->AppendSessionEvent(ctx_, "s1", event("tool_call", "e4")); });
    held.Open();
  }
  EXPECT_FALSE(waited);
  ASSERT_FALSE(client_->SettleSessionEvents(ctx_, "s1"));
  EXPECT_EQ(texts("s1"), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4"}));
}
INSTANTIATE_TEST_SUITE_P(Table, UnsentBoundTest, testing::ValuesIn(kUnsentBoundCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A stop's take of the events its driver holds queues them without a save or a wait up
// to twice the unsent bound; past that, while the agent still writes (the take's context
// lasts), it saves them and waits for the session's sends as an append does, so that an
// agent that goes on writing until it confirms the stop is paced rather than held whole.
TEST_F(SessionEventTest, AStopsTakeWaitsPastTwiceTheUnsentBound) {
  boundUnsent(2);
  adoptCursor("s1", 0, 0);
  heldEventPosts held(*server_, "s1");
  ASSERT_FALSE(client_->AppendSessionEvent(ctx_, "s1", event("tool_call", "e0")));
  ASSERT_TRUE(held.Arrived());
  const std::uint64_t saves = client_->JournalSavesWritten();
  std::vector<SessionEvent> within = {event("tool_call", "e1"), event("tool_call", "e2"),
                                      event("tool_call", "e3")};
  ASSERT_FALSE(client_->QueueSessionEvents(ctx_, "s1", within));
  EXPECT_TRUE(within.empty());
  auto [ended, end] = base::Scoped(base::WithCancel(ctx_));
  end.Cancel();
  std::vector<SessionEvent> unpaced = {event("tool_call", "e4")};
  ASSERT_FALSE(client_->QueueSessionEvents(ended, "s1", unpaced));
  EXPECT_EQ(client_->JournalSavesWritten(), saves) << "queued within the bound, or unpaced";

  auto [bounded, cancel] = base::Scoped(base::WithTimeout(ctx_, std::chrono::milliseconds(50)));
  std::vector<SessionEvent> past = {event("tool_call", "e5")};
  EXPECT_TRUE(
      base::Is(client_->QueueSessionEvents(bounded, "s1", past), base::ErrDeadlineExceeded));
  EXPECT_EQ(savedJournal().pendingSessionEvents.size(), 6u);
  base::Error waited;
  {
    std::jthread taking([&] {
      std::vector<SessionEvent> last = {event("tool_call", "e6")};
      waited = client_->QueueSessionEvents(ctx_, "s1", last);
    });
    held.Open();
  }
  EXPECT_FALSE(waited);
  ASSERT_FALSE(client_->SendQueuedSessionEvents(ctx_, "s1", /*everything=*/true));
  EXPECT_EQ(texts("s1"), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5", "e6"}));
}

// An agent's answer is staged with each assistant message, and the message becomes an
// ordinary event when the next one comes: a stream of messages leaves in shared batches
// behind the batch on the wire, not one request each.
TEST_F(SessionEventTest, PromotedAnswersLeaveInSharedBatches) {
  constexpr int kMessages = 10;
  adoptCursor("s1", 0, 0);
  heldEventPosts turnstile(*server_, "s1");
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c1",
                                             event("assistant_message", "m" + std::to_string(i))));
    ASSERT_FALSE(client_->PromoteTerminalEvents(ctx_, "c1"));
    if (i == 0) {
      ASSERT_TRUE(turnstile.Arrived(1));
    }
  }
  turnstile.Open();
  ASSERT_FALSE(client_->SettleSessionEvents(ctx_, "s1"));
  EXPECT_EQ(texts("s1").size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(eventPosts(), 2u);
}

// Whoever works through a session's backlog, batch by batch (its sender, a report that
// ends the turn, the turn's commit), never keeps the poll's cursor adoption (a step
// over every session, taken whenever a poll brings commands) waiting for the whole of it.
struct BacklogCase {
  const char* name;
  // Events delayed for a while are not the sender's to send yet: only the step sends them.
  std::chrono::nanoseconds delay;
  base::Error (*step)(workerhttp::Client& client, const base::Context& ctx,
                      workercore::ExecutionHandle& execution);
};

class BacklogOnTheWireTest : public SessionEventTest,
                             public ::testing::WithParamInterface<BacklogCase> {};

workercore::Report turnEnd() {
  workercore::Report report;
  report.SessionID = "s1";
  report.CommandID = "c1";
  report.Status = "idle";
  return report;
}

const BacklogCase kBacklogCases[] = {
    {"TheSender", {}, nullptr},
    {"ATurnEndingReport", std::chrono::hours(1),
     [](workerhttp::Client& client, const base::Context& ctx, workercore::ExecutionHandle&) {
       return client.Report(ctx, turnEnd());
     }},
    {"TheTurnsCommit", std::chrono::hours(1),
     [](workerhttp::Client& client, const base::Context& ctx,
        workercore::ExecutionHandle& execution) {
       return client.CommitTerminal(ctx, execution, "succeeded", turnEnd());
     }},
};

TEST_P(BacklogOnTheWireTest, LetsTheCursorAdoptionIn) {
  constexpr int kBatches = 20;
  adoptCursor("s1", 0, 0);
  executions().Put("e1", "s1", "c1", 1);
  auto handles = client_->Receive(ctx_, kWorkerID, {executionCommand("c1", "e1", 1)});
  ASSERT_TRUE(handles) << handles.error().message();
  workercore::ExecutionHandle execution = handles->at(0);
  ASSERT_FALSE(client_->NativeStarted(ctx_, execution));
  heldEventPosts turnstile(*server_, "s1");
  std::vector<SessionEvent> backlog;
  for (int i = 0; i < kBatches * 128; ++i)
    backlog.push_back(event("tool_call", "e" + std::to_string(i), GetParam().delay));
  ASSERT_FALSE(client_->AppendSessionEvents(ctx_, "s1", backlog));
  std::future<base::Error> stepped;
  if (GetParam().step != nullptr)
    stepped =
        std::async(std::launch::async, [&] { return GetParam().step(*client_, ctx_, execution); });
  ASSERT_TRUE(turnstile.Arrived(1));
  std::promise<base::Error> adopted;
  std::jthread adopting(
      [&] { adopted.set_value(client_->adoptEventCursors({cursorCommand("s2", 0, 0)})); });
  std::future<base::Error> done = adopted.get_future();
  int passed = 0;
  while (passed < kBatches && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    turnstile.Pass(++passed);
    if (passed < kBatches) {
      ASSERT_TRUE(turnstile.Arrived(passed + 1));
    }
  }
  EXPECT_LT(passed, kBatches) << "the adoption waited for the whole backlog";
  turnstile.Open();
  EXPECT_FALSE(done.get());
  if (stepped.valid()) {
    EXPECT_FALSE(stepped.get());
  }
  ASSERT_FALSE(client_->SettleSessionEvents(ctx_, "s1"));
  EXPECT_EQ(texts("s1").size(), backlog.size());
}

INSTANTIATE_TEST_SUITE_P(Table, BacklogOnTheWireTest, ::testing::ValuesIn(kBacklogCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
