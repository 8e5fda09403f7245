// The poll against the fake backend: its query, both reply shapes, and the replay of
// a journal left by an earlier process, every replay request before GET
// /worker/poll, converging each execution state with the backend's view of it.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text/url_escape.h"
#include "support/files.h"
#include "workercore/report.h"
#include "workerhttp/execution/session_event_batch.h"
#include "workerhttp/execution_test_support.h"
#include "workerhttp/held_event_batch.h"
#include "workerhttp/journal/journal_state.h"

namespace {

using workerhttp::testing_support::cursorCommand;
using workerhttp::testing_support::executionCommand;
using workerhttp::testing_support::ExecutionFixture;
using workerhttp::testing_support::HeldEventBatch;
using workerhttp::testing_support::kWorkerID;

constexpr char kPoll[] = "GET /worker/poll";
constexpr char kObserve[] = "GET /worker/session-executions/e1";
constexpr char kReconcile[] = "POST /worker/session-executions/e1/reconcile-claim-unknown";
constexpr char kSessionState[] = "GET /me/sessions/s1/state";

// The journaled handle of "c1" as an earlier process claimed it with "k1".
workercore::Execution claimed(std::int64_t revision) {
  return {.ID = "e1",
          .WorkerID = kWorkerID,
          .SessionID = "s1",
          .CommandID = "c1",
          .RuntimeID = "rt-1",
          .RouteGeneration = 1,
          .ClaimID = "k1",
          .Revision = revision};
}

nlohmann::json transitionRequestBody(const workercore::Execution& execution) {
  return {{"worker_id", execution.WorkerID},
          {"session_id", execution.SessionID},
          {"command_id", execution.CommandID},
          {"runtime_id", execution.RuntimeID},
          {"route_generation", execution.RouteGeneration},
          {"claim_id", execution.ClaimID},
          {"expected_revision", execution.Revision}};
}

class PollTest : public ExecutionFixture {
 protected:
  // The fake's execution e1 moved through `actions` by the claim "k1"; returns the
  // handle at the revision reached.
  workercore::Execution backendExecution(const std::vector<std::string>& actions) {
    executions().Put("e1", "s1", "c1", 1);
    workercore::Execution execution = claimed(1);
    for (const std::string& action : actions) {
      auto reply = executions().Transition("e1", action, transitionRequestBody(execution).dump());
      EXPECT_EQ(reply.Status, 200) << reply.Body.dump();
      execution.Revision = reply.Body.value("revision", std::int64_t{0});
    }
    return execution;
  }
  // An earlier process's journal, as the file it left.
  void leaveJournal(const std::string& state, const workercore::Execution& execution,
                    std::string outcome = {}) {
    workerhttp::JournalState journal;
    journal.journalExecutions["c1"] = {execution, state, std::move(outcome)};
    std::filesystem::create_directories(dir_.path() / "state");
    testsupport::WriteFileText(statePath("journal.json"), workerhttp::EncodeJournal(journal));
  }
  base::Result<std::vector<workercore::Command>> poll(std::unique_ptr<workerhttp::Client>& client) {
    server_->Log().Clear();
    return client->Poll(ctx_, kWorkerID, {});
  }
  base::QueryValues pollQuery() {
    auto polls = server_->Log().Matching("GET", "/worker/poll");
    EXPECT_FALSE(polls.empty());
    auto query = base::ParseQuery(polls.back().Query);
    EXPECT_TRUE(query) << query.error().message();
    return query ? *query : base::QueryValues{};
  }
  // The session's event log starts empty, and the client numbers from its start.
  void adoptCursor(workerhttp::Client& client, const std::string& session) {
    server_->State().Events().SetLog(session, 0, 0);
    ASSERT_FALSE(client.adoptEventCursors({cursorCommand(session, 0, 0)}));
  }
  static workercore::SessionEvent assistantMessage(std::string text) {
    workercore::SessionEvent message;
    message.Actor = "assistant";
    message.Type = "assistant_message";
    message.Text = std::move(text);
    return message;
  }
  // The fake's execution e1 of command c1 in session s1, received by the client.
  void receiveExecution(workerhttp::Client& client, workercore::ExecutionHandle& execution) {
    executions().Put("e1", "s1", "c1", 1);
    auto handles = client.Receive(ctx_, kWorkerID, {executionCommand("c1", "e1", 1)});
    ASSERT_TRUE(handles) << handles.error().message();
    execution = handles->at(0);
  }
  // The report that ends c1's turn.
  static workercore::Report turnEnd() {
    workercore::Report report;
    report.SessionID = "s1";
    report.CommandID = "c1";
    report.Status = "idle";
    return report;
  }
  static constexpr std::size_t kBacklogBatches = 8;
  static std::vector<workercore::SessionEvent> backlog() {
    std::vector<workercore::SessionEvent> events;
    for (std::size_t i = 0; i < kBacklogBatches * workerhttp::kMaxBatchEvents; ++i)
      events.push_back(assistantMessage(std::to_string(i)));
    return events;
  }
  void failEvents(fakebackend::Fault fault) {
    server_->AddFault({"POST", "/worker/sessions/s1/events"}, std::move(fault));
  }
  // Polls until the queued backlog() of session s1 has left, and once more; returns the
  // requests of those polls in order. Each batch takes 400 ms of the client's clock: a
  // replay starts three within its budget of a second.
  std::vector<std::string> pollTheBacklogAway(std::unique_ptr<workerhttp::Client>& client) {
    std::mutex mu;
    std::vector<std::string> seen;
    server_->SetRequestObserver([&](const fakebackend::RecordedRequest& request) {
      std::lock_guard lock(mu);
      seen.push_back(request.Method + " " + request.Path);
      if (request.Path.ends_with("/events")) clock_.Advance(std::chrono::milliseconds(400));
    });
    const std::size_t queued = backlog().size();
    for (std::size_t polls = 0;
         polls < kBacklogBatches && server_->State().Events().Events("s1").size() < queued; ++polls)
      EXPECT_TRUE(poll(client));
    EXPECT_TRUE(poll(client));
    server_->SetRequestObserver(nullptr);
    EXPECT_EQ(server_->State().Events().Events("s1").size(), queued);
    return seen;
  }
  static constexpr const char* kBatch = "POST /worker/sessions/s1/events";
  void replyToPoll(std::string body) {
    fakebackend::Fault fault;
    fault.Status = 200;
    fault.Body = std::move(body);
    server_->AddFault({"GET", "/worker/poll"}, fault);
  }
};

TEST_F(PollTest, QueryTellsWhatTheWorkerStillOwes) {
  auto client = executionClient();
  ASSERT_TRUE(client->Poll(ctx_, kWorkerID, {}));
  base::QueryValues query = pollQuery();
  EXPECT_EQ(query["worker_id"], std::vector<std::string>{kWorkerID});
  EXPECT_EQ(query["log_interest"], std::vector<std::string>{"1"});
  EXPECT_EQ(query["session_execution_legacy_receipts"], std::vector<std::string>{"0"});
  EXPECT_EQ(query["session_execution_recovery_backlog"], std::vector<std::string>{"0"});
  EXPECT_EQ(query["session_execution_receipt_ledger_error"], std::vector<std::string>{"0"});
  EXPECT_EQ(query["ownership_claim_session_ids"], std::vector<std::string>{""});
  EXPECT_FALSE(query.contains("active_session_ids"));
  EXPECT_FALSE(query.contains("runtime_id"));

  ASSERT_TRUE(client->Register(ctx_, registration()));
  ASSERT_TRUE(client->PollWithOwnershipClaims(ctx_, kWorkerID, {"s1", "s2"}, {"s3"}));
  query = pollQuery();
  EXPECT_EQ(query["active_session_ids"], std::vector<std::string>{"s1,s2"});
  EXPECT_EQ(query["ownership_claim_session_ids"], std::vector<std::string>{"s3"});
  EXPECT_EQ(query["runtime_id"], std::vector<std::string>{"rt-1"});
}

TEST_F(PollTest, DeliversQueuedCommandsAndAdoptsTheirCursors) {
  auto client = executionClient();
  workercore::Command start = executionCommand("c1");
  start.EventCursorVersion = "session-event-cursor/v1";
  start.LogEpoch = 2;
  start.LatestSeq = 4;
  server_->State().Polls().Deliver(nlohmann::json::parse(start.ToJSON()));
  auto commands = client->Poll(ctx_, kWorkerID, {});
  ASSERT_TRUE(commands) << commands.error().message();
  ASSERT_EQ(commands->size(), 1u);
  EXPECT_EQ(commands->at(0).ID, "c1");
  EXPECT_EQ(savedJournal().eventCursors["s1"], (workerhttp::eventCursor{2, 5}));
}

TEST_F(PollTest, ReplyShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t wantCommands;
    const char* wantError;  // A prefix; "" for success.
  };
  const std::string command = executionCommand("c1").ToJSON();
  const Case cases[] = {
      {"EmptyList", "[]", 0, ""},
      {"BareList", "[" + command + "]", 1, ""},
      {"ObjectWithoutInterest", R"({"commands":[)" + command + "]}", 1, ""},
      {"BlankBeforeObjectIsAList", R"( {"commands":[]})", 0, "decode worker poll response: "},
      {"ObjectWithBadCommands", R"({"commands":{}})", 0, "decode worker poll envelope: "},
  };
  auto client = executionClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replyToPoll(c.body);
    auto commands = client->Poll(ctx_, kWorkerID, {});
    if (*c.wantError != '\0') {
      ASSERT_FALSE(commands);
      EXPECT_EQ(commands.error().message().rfind(c.wantError, 0), 0u) << commands.error().message();
      continue;
    }
    ASSERT_TRUE(commands) << commands.error().message();
    EXPECT_EQ(commands->size(), c.wantCommands);
  }
}

TEST_F(PollTest, AnObjectWithoutInterestReleasesHeldEvents) {
  auto client = executionClient();
  server_->State().Events().SetLog("s1", 0, 0);
  ASSERT_FALSE(client->adoptEventCursors({cursorCommand("s1", 0, 0)}));
  server_->State().Polls().SetLogInterest(
      nlohmann::json{{"active_session_ids", {"s2"}}, {"ttl_ms", 15000}});
  ASSERT_TRUE(client->Poll(ctx_, kWorkerID, {}));
  workercore::SessionEvent held;
  held.Actor = "assistant";
  held.Type = "tool_call";
  held.Text = "ls";
  held.DeliveryDelay = client->IntermediateEventDeliveryDelay("s1");
  ASSERT_EQ(held.DeliveryDelay, std::chrono::seconds(5));
  ASSERT_FALSE(appendSent(*client, "s1", held));
  server_->State().Polls().SetLogInterest(std::nullopt);
  ASSERT_TRUE(client->Poll(ctx_, kWorkerID, {}));  // Releases it ...
  EXPECT_TRUE(server_->State().Events().Events("s1").empty());
  ASSERT_TRUE(client->Poll(ctx_, kWorkerID, {}));  // ... and the next replay sends it.
  EXPECT_EQ(server_->State().Events().Events("s1").size(), 1u);
}

// What a poll brings that changes no batch's events of a session with a batch on the wire
// (a view interest, a command without an event cursor, as inputs and stops are, or one
// with another session's cursor, as a start is) is taken without waiting for that batch:
// a flooding session's sends never hold the poll, nor through it other sessions' sends.
TEST_F(PollTest, WhatTouchesNoBatchIsAdoptedWithoutWaitingForOneOnTheWire) {
  struct Case {
    const char* name;
    std::function<void(fakebackend::FakeBackendServer&)> bring;
  };
  const Case cases[] = {
      {"ViewInterest",
       [](fakebackend::FakeBackendServer& server) {
         server.State().Polls().SetLogInterest(
             nlohmann::json{{"active_session_ids", {"s1"}}, {"ttl_ms", 15000}});
       }},
      {"CommandWithoutCursor",
       [](fakebackend::FakeBackendServer& server) {
         server.State().Polls().Deliver(nlohmann::json::parse(executionCommand("c1").ToJSON()));
       }},
      {"AnotherSessionsCursor",
       [](fakebackend::FakeBackendServer& server) {
         workercore::Command start = executionCommand("c2");
         const workercore::Command cursor = cursorCommand("other", 0, 0);
         start.SessionID = cursor.SessionID;
         start.EventCursorVersion = cursor.EventCursorVersion;
         start.LogEpoch = cursor.LogEpoch;
         start.LatestSeq = cursor.LatestSeq;
         server.State().Polls().Deliver(nlohmann::json::parse(start.ToJSON()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = executionClient();
    adoptCursor(*client, c.name);
    c.bring(*server_);
    {
      HeldEventBatch held(*server_);
      std::jthread sender(
          [&] { EXPECT_FALSE(appendSent(*client, c.name, assistantMessage("a"))); });
      ASSERT_TRUE(held.WaitForBatch());
      EXPECT_TRUE(client->Poll(ctx_, kWorkerID, {}));
      held.Pass();
      sender.join();
      EXPECT_TRUE(held.AwaitedCameFirst()) << "the poll waited for the batch on the wire";
    }
    EXPECT_EQ(server_->State().Events().Events(c.name).size(), 1u);
  }
}

// A backlog of events leaves over several polls: the replay starts no batch once its
// budget of a second has passed, so the poll that brings new commands (a stop, say) is
// held back by a few batches only, however many are queued.
TEST_F(PollTest, AnEventBacklogLeavesOverSeveralPolls) {
  auto client = executionClient();
  adoptCursor(*client, "s1");
  failEvents(fakebackend::StatusFault(503, "", "down"));
  ASSERT_TRUE(appendSent(*client, "s1", backlog()));  // Queued in full batches.
  const std::vector<std::string> seen = pollTheBacklogAway(client);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{kBatch, kBatch, kBatch, kPoll}));
}

// The same backlog queued before a turn's staged commit: the commit goes once the
// backlog has left, and the replay never sends it all in one go to get there. (It once
// did: a worker's next life sent a whole backlog before its first poll.)
TEST_F(PollTest, AStagedCommitWaitsForItsBacklogWithoutHoldingThePoll) {
  auto client = executionClient();
  workercore::ExecutionHandle execution;
  ASSERT_NO_FATAL_FAILURE(receiveExecution(*client, execution));
  adoptCursor(*client, "s1");
  fakebackend::Fault down = fakebackend::StatusFault(503, "", "down");
  down.Times = 0;
  failEvents(down);
  ASSERT_TRUE(appendSent(*client, "s1", backlog()));
  workercore::Report report = turnEnd();
  ASSERT_TRUE(client->CommitTerminal(ctx_, execution, "succeeded", report));  // Staged.
  server_->Faults().Clear();
  const std::vector<std::string> seen = pollTheBacklogAway(client);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{kBatch, kBatch, kBatch, kPoll}));
  const std::string commit = "POST /worker/session-executions/e1/terminal-commit";
  EXPECT_EQ(std::ranges::count(seen, commit), 1);
  const auto committed = std::ranges::find(seen, commit);
  EXPECT_EQ(std::find(committed, seen.end(), kBatch), seen.end())
      << "a batch left after the commit";
  EXPECT_EQ(executions().Get("e1")->Phase, "succeeded");
}

// The replay passes over a session whose events another thread is sending: the poll
// goes out while that batch is on the wire.
TEST_F(PollTest, TheReplayDoesNotWaitForAnotherThreadsEvents) {
  auto client = executionClient();
  adoptCursor(*client, "s1");
  {
    HeldEventBatch held(*server_, "/worker/poll");
    std::jthread sender([&] { EXPECT_FALSE(appendSent(*client, "s1", assistantMessage("a"))); });
    ASSERT_TRUE(held.WaitForBatch());
    EXPECT_TRUE(client->Poll(ctx_, kWorkerID, {}));
    sender.join();
    EXPECT_TRUE(held.AwaitedCameFirst());
  }
  EXPECT_EQ(server_->State().Events().Events("s1").size(), 1u);
}

// A live session's events that no sender is sending (its last round failed, or it ended
// between two appends) are its sender's to send: the replay wakes it, and the poll goes
// out while the sender's batch is on the wire.
TEST_F(PollTest, TheReplayWakesALiveSessionsSenderRatherThanSendingItself) {
  auto client = executionClient();
  adoptCursor(*client, "s1");
  failNext("/worker/sessions/s1/events", fakebackend::StatusFault(503, "", "down"));
  ASSERT_TRUE(appendSent(*client, "s1", assistantMessage("a")));  // Queued; the sender gave up.
  {
    HeldEventBatch held(*server_, "/worker/poll");
    EXPECT_TRUE(client->Poll(ctx_, kWorkerID, {"s1"}));
    EXPECT_TRUE(held.WaitForBatch());
    EXPECT_FALSE(client->SettleSessionEvents(ctx_, "s1"));
    EXPECT_TRUE(held.AwaitedCameFirst());
  }
  EXPECT_EQ(server_->State().Events().Events("s1").size(), 1u);
}

// A session's sender woken while the replay sends that session's backlog takes the rest
// of it: the replay stops at the end of its batch, and the poll goes out while the
// sender's batches are on the wire. (The replay once waited for the sender's whole
// backlog, and a flood kept the worker from polling for ten seconds.)
TEST_F(PollTest, TheReplayLeavesABacklogToTheSessionsSenderOnceItWakes) {
  auto client = executionClient();
  adoptCursor(*client, "s1");
  std::vector<workercore::SessionEvent> backlog;
  for (std::size_t i = 0; i < 3 * workerhttp::kMaxBatchEvents; ++i)
    backlog.push_back(assistantMessage(std::to_string(i)));
  failNext("/worker/sessions/s1/events", fakebackend::StatusFault(503, "", "down"));
  ASSERT_TRUE(appendSent(*client, "s1", backlog));  // Queued; the sender gave up.

  // The replay's batch waits on the wire until the sender is woken; every later batch
  // until the poll came, or the bound passed.
  std::mutex mu;
  std::condition_variable changed;
  int batches = 0;
  bool woken = false;
  bool polled = false;
  bool laterBatchWaited = false;
  server_->SetRequestObserver([&](const fakebackend::RecordedRequest& request) {
    std::unique_lock lock(mu);
    polled = polled || request.Path == "/worker/poll";
    changed.notify_all();
    if (!request.Path.ends_with("/events")) return;
    constexpr std::chrono::seconds kBound{30};
    if (++batches == 1) {
      changed.wait_for(lock, kBound, [&] { return woken; });
    } else if (!changed.wait_for(lock, kBound, [&] { return polled; })) {
      laterBatchWaited = true;
    }
  });
  std::jthread poller([&] { EXPECT_TRUE(client->Poll(ctx_, kWorkerID, {})); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return batches == 1; }));
  }
  backlog.push_back(assistantMessage("after"));
  ASSERT_FALSE(client->AppendSessionEvents(ctx_, "s1", {backlog.back()}));
  {
    std::lock_guard lock(mu);
    woken = true;
    changed.notify_all();
  }
  poller.join();
  EXPECT_FALSE(client->SettleSessionEvents(ctx_, "s1"));
  server_->SetRequestObserver(nullptr);
  EXPECT_FALSE(laterBatchWaited) << "the poll waited for the sender's batches";
  const auto delivered = server_->State().Events().Events("s1");
  ASSERT_EQ(delivered.size(), backlog.size());
  EXPECT_EQ(delivered.back().value("text", ""), "after");
}

// The replay passes over a session whose report that ends a turn waits, on another
// thread, for its session's events: the poll goes out while they are on the wire.
TEST_F(PollTest, TheReplayDoesNotWaitForAnotherThreadsTurnEnd) {
  auto client = executionClient();
  queueHeldBackEvent(*client, "s1");
  workercore::Report idle;
  idle.SessionID = "s1";
  idle.CommandID = "c1";
  idle.Status = "idle";
  {
    HeldEventBatch held(*server_, "/worker/poll");
    std::jthread ender([&] { EXPECT_FALSE(client->Report(ctx_, idle)); });
    ASSERT_TRUE(held.WaitForBatch());
    EXPECT_TRUE(client->Poll(ctx_, kWorkerID, {}));
    ender.join();
    EXPECT_TRUE(held.AwaitedCameFirst());
  }
  EXPECT_EQ(server_->State().Events().Events("s1").size(), 1u);
  EXPECT_EQ(server_->State().Users().Checkpoints("s1").size(), 1u);
}

TEST_F(PollTest, AnEndedContextReplaysAndSendsNothing) {
  auto client = executionClient();
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto commands = client->Poll(ended, kWorkerID, {});
  ASSERT_FALSE(commands);
  EXPECT_EQ(commands.error().message(), "context canceled");
  EXPECT_TRUE(requests().empty());
}

struct RestartCase {
  const char* name;
  const char* state;                 // The journaled state the earlier process left.
  std::vector<std::string> backend;  // Actions of the claim at the backend.
  std::function<void(fakebackend::ExecutionState&)> settle;  // The backend's own change.
  const char* outcome;
  std::vector<std::string> wantRequests;
  const char* wantState;  // Saved state of "c1" afterwards ("" removed).
};

class RestartReplayTest : public PollTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartReplayTest, FirstPollConvergesBeforeAskingForWork) {
  const RestartCase& c = GetParam();
  workercore::Execution execution = backendExecution(c.backend);
  if (c.settle) c.settle(executions());
  leaveJournal(c.state, execution, c.outcome);
  auto client = executionClient();
  ASSERT_TRUE(poll(client));
  EXPECT_EQ(requests(), c.wantRequests);
  EXPECT_EQ(savedState("c1"), c.wantState);
}

const RestartCase kRestartCases[] = {
    {"Claimed", "claimed", {"claim"}, nullptr, "", {kReconcile, kPoll}, "recovery_required"},
    {"NativeStartSending",
     "native_start_sending",
     {"claim"},
     nullptr,
     "",
     {kReconcile, kPoll},
     "recovery_required"},
    {"Running",
     "running",
     {"claim", "native-started"},
     nullptr,
     "",
     {kReconcile, kPoll},
     "recovery_required"},
    {"TerminalPending",
     "terminal_pending",
     {"claim", "native-started"},
     nullptr,
     "succeeded",
     {"POST /worker/session-executions/e1/succeeded", kPoll},
     ""},
    {"ClaimSendingUnproven",
     "claim_sending",
     {},
     nullptr,
     "",
     {kObserve, kReconcile, kPoll},
     "recovery_required"},
    {"ClaimSendingWithoutAuthority",
     "claim_sending",
     {},
     [](fakebackend::ExecutionState& s) { s.CancelUnowned("e1"); },
     "",
     {kObserve, kPoll},
     ""},
    // The backend settled the execution unbeknown to the journal: the refused request
    // and an observation retire the entry instead of sending it on every poll.
    {"RunningOfASettledExecution",
     "running",
     {"claim", "native-started"},
     [](fakebackend::ExecutionState& s) {
       ASSERT_EQ(s.Transition("e1", "succeeded", transitionRequestBody(claimed(3)).dump()).Status,
                 200);
     },
     "",
     {kReconcile, kObserve, kPoll},
     ""},
    {"TerminalPendingOfAnExecutionSettledOtherwise",
     "terminal_pending",
     {"claim", "native-started"},
     [](fakebackend::ExecutionState& s) {
       ASSERT_EQ(s.Transition("e1", "failed", transitionRequestBody(claimed(3)).dump()).Status,
                 200);
     },
     "succeeded",
     {"POST /worker/session-executions/e1/succeeded", kObserve, kPoll},
     ""},
    {"RecoveryUnresolved",
     "recovery_required",
     {"claim", "reconcile-claim-unknown"},
     nullptr,
     "",
     {kObserve, kPoll},
     "recovery_required"},
    {"RecoveryResolved",
     "recovery_required",
     {"claim", "reconcile-claim-unknown"},
     [](fakebackend::ExecutionState& s) { s.ResolveRecovery("e1", "failed"); },
     "",
     {kObserve, kPoll},
     ""},
};

INSTANTIATE_TEST_SUITE_P(Table, RestartReplayTest, ::testing::ValuesIn(kRestartCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The journal entry's revision is the one before the reconcile; the resolution is
// observed before every poll until the backend shows it, and then forgotten.
TEST_F(PollTest, RunningIsReconciledThenObservedUntilResolved) {
  workercore::Execution execution = backendExecution({"claim", "native-started"});
  leaveJournal("running", execution);
  auto client = executionClient();
  ASSERT_TRUE(poll(client));
  EXPECT_EQ(requests(), (std::vector<std::string>{kReconcile, kPoll}));
  ASSERT_EQ(savedState("c1"), "recovery_required");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(poll(client));
    EXPECT_EQ(requests(), (std::vector<std::string>{kObserve, kPoll}));
    EXPECT_EQ(savedState("c1"), "recovery_required");
  }
  executions().ResolveRecovery("e1", "succeeded");
  ASSERT_TRUE(poll(client));
  EXPECT_EQ(requests(), (std::vector<std::string>{kObserve, kPoll}));
  EXPECT_EQ(savedState("c1"), "");
  ASSERT_TRUE(poll(client));
  EXPECT_EQ(requests(), std::vector<std::string>{kPoll});
}

// A claim that never reached the backend is declared unknown all the same; a backend
// that resolves the recovery once the worker has looked at it binds the declared claim
// to the execution, so the worker finds its own claim in the resolution and forgets it.
TEST_F(PollTest, AnUnknownClaimTheBackendResolvesOnObservationIsForgotten) {
  executions().Put("e1", "s1", "c1", 1);
  executions().ResolveObservedRecoveries("failed");
  leaveJournal("claim_sending", claimed(1));
  auto client = executionClient();
  ASSERT_TRUE(poll(client));
  EXPECT_EQ(requests(), (std::vector<std::string>{kObserve, kReconcile, kPoll}));
  ASSERT_EQ(savedState("c1"), "recovery_required");
  ASSERT_TRUE(poll(client));
  EXPECT_EQ(requests(), (std::vector<std::string>{kObserve, kPoll}));
  EXPECT_EQ(savedState("c1"), "recovery_required");
  ASSERT_TRUE(poll(client));
  EXPECT_EQ(requests(), (std::vector<std::string>{kObserve, kPoll}));
  EXPECT_EQ(savedState("c1"), "");
  ASSERT_TRUE(poll(client));
  EXPECT_EQ(requests(), std::vector<std::string>{kPoll});
  EXPECT_EQ(executions().Get("e1")->Actions,
            (std::vector<std::string>{"reconcile-claim-unknown", "recovery-resolved"}));
}

// The earlier process's claim and its declaration that the claim is unknown both landed,
// their replies lost. The backend resolves the recovery when the worker first looks, so
// the same declaration, sent again, meets the resolution rather than its own
// acknowledgement, and the worker retires the entry on what it observes.
TEST_F(PollTest, ADeclarationRepeatedAfterTheResolutionRetiresTheEntry) {
  executions().Put("e1", "s1", "c1", 1);
  for (const char* action : {"claim", "reconcile-claim-unknown"})
    ASSERT_EQ(
        executions().Transition("e1", action, transitionRequestBody(claimed(1)).dump()).Status,
        200);
  executions().ResolveObservedRecoveries("failed");
  leaveJournal("claim_sending", claimed(1));
  auto client = executionClient();
  ASSERT_TRUE(poll(client));
  EXPECT_EQ(requests(), (std::vector<std::string>{kObserve, kReconcile, kObserve, kPoll}));
  EXPECT_EQ(savedState("c1"), "");
  ASSERT_TRUE(poll(client));
  EXPECT_EQ(requests(), std::vector<std::string>{kPoll});
}

TEST_F(PollTest, ADeletedSessionRetiresItsRecovery) {
  workercore::Execution execution = backendExecution({"claim", "reconcile-claim-unknown"});
  executions().Purge("e1");
  leaveJournal("recovery_required", execution);
  auto client = executionClient();
  ASSERT_TRUE(poll(client));
  EXPECT_EQ(requests(), (std::vector<std::string>{kObserve, kSessionState, kPoll}));
  EXPECT_EQ(savedState("c1"), "recovery_required");  // No deletion proof yet.
  server_->State().Users().SetLifecycle("s1", "deleted");
  ASSERT_TRUE(poll(client));
  EXPECT_EQ(savedState("c1"), "");
}

TEST_F(PollTest, AFailedReplayStepDoesNotStopThePoll) {
  workercore::Execution execution = backendExecution({"claim"});
  leaveJournal("claimed", execution);
  server_->AddFault({"POST", "/worker/session-executions/e1/reconcile-claim-unknown"},
                    fakebackend::StatusFault(503, "", "down"));
  server_->State().Polls().Deliver(nlohmann::json::parse(executionCommand("c2").ToJSON()));
  auto client = executionClient();
  auto commands = poll(client);
  ASSERT_TRUE(commands) << commands.error().message();
  EXPECT_EQ(commands->size(), 1u);
  EXPECT_EQ(requests(), (std::vector<std::string>{kReconcile, kPoll}));
  EXPECT_EQ(savedState("c1"), "claimed");
  EXPECT_EQ(pollQuery()["session_execution_recovery_backlog"], std::vector<std::string>{"1"});
}

// A staged commit is sent again with everything else the journal owes before the
// poll; the replay leaves a commit's execution to the commit.
TEST_F(PollTest, StagedCommitAndReportsAreReplayedBeforeThePoll) {
  auto client = executionClient();
  workercore::ExecutionHandle execution;
  ASSERT_NO_FATAL_FAILURE(receiveExecution(*client, execution));
  const std::string commitPath = "/worker/session-executions/e1/terminal-commit";
  server_->AddFault({"POST", commitPath}, fakebackend::StatusFault(503, "", "down"));
  server_->AddFault({"POST", "/worker/sessions/s2/output"},
                    fakebackend::StatusFault(503, "", "down"));
  workercore::Report report = turnEnd();
  ASSERT_TRUE(client->CommitTerminal(ctx_, execution, "succeeded", report));
  report.SessionID = "s2";
  report.CommandID = "c9";
  report.Status = "running";
  ASSERT_TRUE(client->Report(ctx_, report));
  ASSERT_FALSE(client->Close());
  client = executionClient();
  ASSERT_TRUE(poll(client));
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST " + commitPath,
                                                  "POST /worker/sessions/s2/output", kPoll}));
  EXPECT_EQ(executions().Get("e1")->Phase, "succeeded");
  workerhttp::JournalState saved = settledJournal(*client);
  EXPECT_TRUE(saved.journalExecutions.empty());
  EXPECT_TRUE(saved.pendingReports.empty());
}

TEST_F(PollTest, UpdateCutoverReplaysAndCountsWhatIsLeft) {
  workercore::Execution execution = backendExecution({"claim", "native-started"});
  leaveJournal("terminal_pending", execution, "succeeded");
  auto client = executionClient();
  server_->AddFault({"POST", "/worker/session-executions/e1/succeeded"},
                    fakebackend::StatusFault(503, "", "down"));
  base::Error err = client->ReconcileUpdateCutover(ctx_);
  EXPECT_NE(err.message().find("Worker journal still has 1 unflushed publication facts"),
            std::string::npos)
      << err.message();
  EXPECT_NE(err.message().find("503"), std::string::npos) << err.message();
  ASSERT_FALSE(client->ReconcileUpdateCutover(ctx_));
  EXPECT_EQ(client->UpdateCutoverFacts().Unflushed, 0);
}

}  // namespace
