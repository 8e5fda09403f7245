// The terminal commit against the fake backend: staging, the atomic commit, the
// fallback to separate calls, the failures that keep the commit staged, and the
// same identity on every retry, also after a restart.
#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "workercore/report.h"
#include "workercore/session_event.h"
#include "workerhttp/execution/session_log_interest.h"
#include "workerhttp/execution_test_support.h"
#include "workerhttp/held_event_batch.h"

namespace {

using workerhttp::testing_support::cursorCommand;
using workerhttp::testing_support::executionCommand;
using workerhttp::testing_support::ExecutionFixture;
using workerhttp::testing_support::HeldEventBatch;
using workerhttp::testing_support::kWorkerID;

constexpr char kCommitPath[] = "/worker/session-executions/e1/terminal-commit";
constexpr char kEventsPath[] = "/worker/sessions/s1/events";

workercore::SessionEvent message(std::string text, std::chrono::nanoseconds delay = {}) {
  workercore::SessionEvent event;
  event.Actor = "assistant";
  event.Type = "assistant_message";
  event.Text = std::move(text);
  event.EventAt = "2026-01-01T00:00:00Z";
  event.DeliveryDelay = delay;
  return event;
}

workercore::Report idleReport() {
  workercore::Report report;
  report.SessionID = "s1";
  report.CommandID = "c1";
  report.Status = "idle";
  report.FinalResponse = "done";
  return report;
}

class TerminalCommitTest : public ExecutionFixture {
 protected:
  void SetUp() override {
    ExecutionFixture::SetUp();
    client_ = executionClient();
    executions().Put("e1", "s1", "c1", 1);
    server_->State().Events().SetLog("s1", 0, 0);
    ASSERT_FALSE(client_->adoptEventCursors({cursorCommand("s1", 0, 0)}));
    auto handles = client_->Receive(ctx_, kWorkerID, {executionCommand("c1", "e1", 1)});
    ASSERT_TRUE(handles) << handles.error().message();
    execution_ = handles->at(0);
    ASSERT_FALSE(client_->NativeStarted(ctx_, execution_));
    server_->Log().Clear();
  }

  void restart() {
    ASSERT_FALSE(client_->Close());
    client_ = executionClient();
  }

  base::Error commit(const workercore::Report& report = idleReport()) {
    return client_->CommitTerminal(ctx_, execution_, "succeeded", report);
  }

  std::vector<nlohmann::json> commitBodies() const {
    std::vector<nlohmann::json> bodies;
    for (const auto& request : server_->Log().Matching("POST", kCommitPath))
      bodies.push_back(nlohmann::json::parse(request.Body));
    return bodies;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> all;
    for (const auto& event : server_->State().Events().Events("s1"))
      all.push_back(event.value("text", ""));
    return all;
  }
  std::string phase() { return executions().Get("e1")->Phase; }
  // The session's kept events: number and text.
  std::vector<std::pair<std::int64_t, std::string>> numberedTexts() const {
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (const nlohmann::json& event : server_->State().Events().Events("s1"))
      got.emplace_back(event["session_seq"], event["text"]);
    return got;
  }
  // Every number the worker sent, in an event batch or inside a commit, went with one
  // batch id only, whether the backend took it or not.
  void expectEachNumberUnderOneBatchID() const {
    std::map<std::int64_t, std::string> idOf;
    auto sent = [&](const nlohmann::json& batch) {
      for (const nlohmann::json& event : batch["events"]) {
        auto [known, added] = idOf.emplace(event["session_seq"], batch["batch_id"]);
        EXPECT_TRUE(added || known->second == batch["batch_id"])
            << "number " << known->first << " sent under " << known->second << " and "
            << batch["batch_id"];
      }
    };
    for (const auto& request : server_->Log().All()) {
      if (request.Method != "POST") continue;
      const nlohmann::json body = nlohmann::json::parse(request.Body, nullptr, false);
      if (request.Path == kEventsPath) sent(body);
      if (request.Path.ends_with("/terminal-commit"))
        for (const nlohmann::json& batch : body["event_batches"]) sent(batch);
    }
  }
  // c1's commit, answer "answer", refused by the backend (503) this many times in all:
  // the first attempt fails and leaves it staged.
  void refuseTheFirstCommit(int times) {
    ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c1", message("answer")));
    fakebackend::Fault down = fakebackend::StatusFault(503, "", "unavailable");
    down.Times = times;
    server_->AddFault({"POST", kCommitPath}, down);
    ASSERT_TRUE(commit());
  }
  // The session's next turn: command c2, execution e2, received and started.
  void startNextTurn(workercore::ExecutionHandle& next) {
    executions().Put("e2", "s1", "c2", 1);
    auto handles = client_->Receive(ctx_, kWorkerID, {executionCommand("c2", "e2", 1)});
    ASSERT_TRUE(handles) << handles.error().message();
    next = handles->at(0);
    ASSERT_FALSE(client_->NativeStarted(ctx_, next));
  }
  // The journal holds c1's commit staged with one event, `text`, numbered 1.
  static void expectCommitStagedWith(const workerhttp::JournalState& saved,
                                     const std::string& text) {
    ASSERT_EQ(saved.pendingTerminalCommits.size(), 1u);
    ASSERT_EQ(saved.pendingTerminalCommits.at("c1").Events.size(), 1u);
    base::Result<workercore::SessionEvent> committed =
        saved.pendingTerminalCommits.at("c1").Events[0].Event.Decode();
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->Text, text);
    EXPECT_EQ(saved.eventCursors.at("s1").NextSeq, 2);
  }

  std::unique_ptr<workerhttp::Client> client_;
  workercore::ExecutionHandle execution_;
};

TEST_F(TerminalCommitTest, CommitCarriesSplitPiecesAsOneBatchEachAndForgetsTheCommand) {
  ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c1", message(std::string(200000, 'a'))));
  ASSERT_FALSE(commit());
  EXPECT_EQ(requests(), std::vector<std::string>{std::string("POST ") + kCommitPath});
  const nlohmann::json body = commitBodies().at(0);
  ASSERT_EQ(body["event_batches"].size(), 2u);
  for (const nlohmann::json& batch : body["event_batches"]) {
    EXPECT_EQ(batch["events"].size(), 1u);
    EXPECT_EQ(batch["first_seq"], batch["last_seq"]);
  }
  EXPECT_EQ(body["event_batches"][0]["first_seq"], 1);
  EXPECT_EQ(body["event_batches"][1]["first_seq"], 2);
  EXPECT_EQ(phase(), "succeeded");
  EXPECT_EQ(execution_->Revision, executions().Get("e1")->Revision);
  EXPECT_EQ(server_->State().Events().Events("s1").size(), 2u);
  workerhttp::JournalState saved = settledJournal(*client_);
  EXPECT_TRUE(saved.pendingTerminalCommits.empty());
  EXPECT_TRUE(saved.pendingTerminalEvents.empty());
  EXPECT_TRUE(saved.journalExecutions.empty());
  EXPECT_TRUE(saved.receipts.empty());
  EXPECT_EQ(client_->LocalGateFacts().RecoveryBacklog, 0);
}

// The turn's answer, staged as it arrives, is on disk when staging returns (a worker
// killed before the turn ends still owes it); the commit that follows costs one more
// save, which is on disk, answer and commit, before the commit is sent.
TEST_F(TerminalCommitTest, TheStagedAnswerIsSavedBeforeStagingReturns) {
  std::mutex mu;
  std::optional<workerhttp::JournalState> atCommit;
  server_->SetRequestObserver([&](const fakebackend::RecordedRequest& request) {
    if (request.Path != kCommitPath) return;
    workerhttp::JournalState saved = savedJournal();
    std::lock_guard lock(mu);
    atCommit = std::move(saved);
  });
  const std::uint64_t before = client_->JournalSavesWritten();
  ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c1", message("final")));
  // The file as written: loading it would move the staged event into the queue.
  const nlohmann::json staged = writtenJournal();
  ASSERT_TRUE(staged.contains("terminal_events")) << "the staged answer is not on disk";
  ASSERT_EQ(staged.at("terminal_events").at("c1").size(), 1u);
  EXPECT_EQ(staged.at("terminal_events").at("c1").at(0).at("event").at("text"), "final");
  EXPECT_EQ(client_->JournalSavesWritten() - before, 1u);
  ASSERT_FALSE(commit());
  server_->SetRequestObserver(nullptr);
  EXPECT_EQ(client_->JournalSavesWritten() - before, 2u);
  std::lock_guard lock(mu);
  ASSERT_TRUE(atCommit);
  expectCommitStagedWith(*atCommit, "final");
  EXPECT_EQ(texts(), std::vector<std::string>{"final"});
}

// An answer that only the turn's result carries is staged with the commit: one save
// carries both, and it is on disk, answer and commit, before the commit is sent. A
// restart then sends the same commit.
TEST_F(TerminalCommitTest, AnAnswerStagedWithTheCommitCostsOneSave) {
  std::mutex mu;
  std::optional<workerhttp::JournalState> atCommit;
  std::optional<std::uint64_t> savesAtCommit;
  server_->SetRequestObserver([&](const fakebackend::RecordedRequest& request) {
    if (request.Path != kCommitPath) return;
    workerhttp::JournalState saved = savedJournal();
    const std::uint64_t saves = client_->JournalSavesWritten();
    std::lock_guard lock(mu);
    if (atCommit) return;
    atCommit = std::move(saved);
    savesAtCommit = saves;
  });
  server_->AddFault({"POST", kCommitPath}, fakebackend::StatusFault(500, "", "down"));
  const std::uint64_t before = client_->JournalSavesWritten();
  workercore::TerminalEventCommit sent = client_->CommitTerminalWithEvent(
      ctx_, execution_, "succeeded", idleReport(), message("final"));
  EXPECT_FALSE(sent.Staging);
  ASSERT_TRUE(sent.Commit);
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(atCommit);
    EXPECT_EQ(*savesAtCommit - before, 1u);
    expectCommitStagedWith(*atCommit, "final");
    EXPECT_EQ(atCommit->pendingTerminalEvents.at("c1").size(), 1u);
    EXPECT_EQ(atCommit->journalExecutions.at("c1").State, "terminal_pending");
  }
  server_->SetRequestObserver(nullptr);
  restart();
  ASSERT_FALSE(commit());
  std::vector<nlohmann::json> bodies = commitBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["terminal_commit_id"], bodies[0]["terminal_commit_id"]);
  EXPECT_EQ(bodies[1]["event_batches"], bodies[0]["event_batches"]);
  EXPECT_EQ(texts(), std::vector<std::string>{"final"});
  EXPECT_EQ(phase(), "succeeded");
  EXPECT_TRUE(settledJournal(*client_).pendingTerminalCommits.empty());
}

// An answer that cannot be staged commits nothing: the turn is the caller's to report.
TEST_F(TerminalCommitTest, AnAnswerThatCannotBeStagedCommitsNothing) {
  workercore::SessionEvent blank = message("final");
  blank.Actor = " ";
  const std::uint64_t before = client_->JournalSavesWritten();
  workercore::TerminalEventCommit sent =
      client_->CommitTerminalWithEvent(ctx_, execution_, "succeeded", idleReport(), blank);
  EXPECT_EQ(sent.Staging.message(), "terminal Session event identity is incomplete");
  EXPECT_FALSE(sent.Commit);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(client_->JournalSavesWritten(), before);
  EXPECT_TRUE(savedJournal().pendingTerminalCommits.empty());
  EXPECT_EQ(savedState("c1"), "running");
}

TEST_F(TerminalCommitTest, QueuedEventsOfTheSessionLeaveBeforeTheCommit) {
  ASSERT_FALSE(client_->adoptLogInterest(workerhttp::sessionLogInterest{{}, 15000}));
  ASSERT_FALSE(appendSent(*client_, "s1", message("held", std::chrono::seconds(5))));
  ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c1", message("final")));
  ASSERT_FALSE(commit());
  EXPECT_EQ(requests(), (std::vector<std::string>{std::string("POST ") + kEventsPath,
                                                  std::string("POST ") + kCommitPath}));
  EXPECT_EQ(texts(), (std::vector<std::string>{"held", "final"}));
}

TEST_F(TerminalCommitTest, RetriesSendTheSameIdentityAndBatchesAlsoAfterARestart) {
  ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c1", message("final")));
  fakebackend::Fault down = fakebackend::StatusFault(500, "", "down");
  down.Times = 2;
  server_->AddFault({"POST", kCommitPath}, down);
  ASSERT_TRUE(commit());
  EXPECT_EQ(savedJournal().pendingTerminalCommits.size(), 1u);
  EXPECT_EQ(savedState("c1"), "terminal_pending");
  restart();
  // The runtime's own retry would pass another report; the staged one is what goes.
  workercore::Report changed = idleReport();
  changed.FinalResponse = "something else";
  ASSERT_TRUE(commit(changed));
  ASSERT_FALSE(commit());
  std::vector<nlohmann::json> bodies = commitBodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (const nlohmann::json& body : bodies) {
    EXPECT_EQ(body["terminal_commit_id"], bodies[0]["terminal_commit_id"]);
    EXPECT_EQ(body["event_batches"], bodies[0]["event_batches"]);
    EXPECT_EQ(body["final_response"], "done");
  }
  EXPECT_EQ(texts(), std::vector<std::string>{"final"});
  EXPECT_TRUE(settledJournal(*client_).pendingTerminalCommits.empty());
}

// A commit the backend refused for a while stays ahead of the session's next turn: the
// events numbered after it wait, queued, until it is acknowledged, whether the retry
// comes with the poll's replay or with the next turn's commit, which sends the earlier
// commit first.
enum class CommitRetry { PollReplay, NextTurnsCommit };

class FailedCommitOrderTest : public TerminalCommitTest,
                              public ::testing::WithParamInterface<CommitRetry> {};

TEST_P(FailedCommitOrderTest, TheCommitStaysAheadOfTheNextTurnsEvents) {
  const CommitRetry retry = GetParam();
  ASSERT_NO_FATAL_FAILURE(refuseTheFirstCommit(3));
  // The next turn.
  workercore::ExecutionHandle next;
  ASSERT_NO_FATAL_FAILURE(startNextTurn(next));
  ASSERT_FALSE(appendSent(*client_, "s1", message("next turn 1")));
  ASSERT_FALSE(appendSent(*client_, "s1", message("next turn 2")));
  ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c2", message("next answer")));
  workercore::Report nextReport = idleReport();
  nextReport.CommandID = "c2";
  if (retry == CommitRetry::PollReplay) {
    for (int poll = 0; poll < 3; ++poll) ASSERT_TRUE(client_->Poll(ctx_, kWorkerID, {}));
    EXPECT_EQ(phase(), "succeeded");
    ASSERT_FALSE(client_->CommitTerminal(ctx_, next, "succeeded", nextReport));
  } else {
    EXPECT_TRUE(client_->CommitTerminal(ctx_, next, "succeeded", nextReport));
    ASSERT_TRUE(client_->Poll(ctx_, kWorkerID, {}));
    ASSERT_FALSE(client_->CommitTerminal(ctx_, next, "succeeded", nextReport));
  }
  std::vector<std::pair<std::int64_t, std::string>> got;
  for (const nlohmann::json& event : server_->State().Events().Events("s1"))
    got.emplace_back(event["session_seq"], event["text"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{
                     {1, "answer"}, {2, "next turn 1"}, {3, "next turn 2"}, {4, "next answer"}}));
  // Each request that carried events came in numbering order: none was refused.
  std::vector<std::int64_t> firsts;
  for (const auto& request : server_->Log().All()) {
    if (request.Method != "POST") continue;
    nlohmann::json body = nlohmann::json::parse(request.Body, nullptr, false);
    if (request.Path == kEventsPath) firsts.push_back(body["first_seq"]);
    if (request.Path.ends_with("/terminal-commit") && !body["event_batches"].empty())
      firsts.push_back(body["event_batches"][0]["first_seq"]);
  }
  EXPECT_TRUE(std::ranges::is_sorted(firsts)) << ::testing::PrintToString(firsts);
  EXPECT_EQ(phase(), "succeeded");
  EXPECT_EQ(executions().Get("e2")->Phase, "succeeded");
  EXPECT_TRUE(settledJournal(*client_).pendingTerminalCommits.empty());
}

INSTANTIATE_TEST_SUITE_P(Retries, FailedCommitOrderTest,
                         ::testing::Values(CommitRetry::PollReplay, CommitRetry::NextTurnsCommit),
                         [](const auto& row) {
                           return row.param == CommitRetry::PollReplay ? "PollReplay"
                                                                       : "NextTurnsCommit";
                         });

// An event that waits behind a refused commit, still open (a tool call whose delivery is
// delayed), is never sealed into one batch with the next event when the next turn's
// commit, which carries no answer of its own, comes between them: that batch would leave
// in two parts under one identity, and the backend, which takes an identity once, would
// keep only the first.
TEST_F(TerminalCommitTest, NoBatchSpansAStagedCommit) {
  ASSERT_FALSE(client_->adoptLogInterest(workerhttp::sessionLogInterest{{}, 15000}));
  ASSERT_NO_FATAL_FAILURE(refuseTheFirstCommit(2));
  workercore::ExecutionHandle next;
  ASSERT_NO_FATAL_FAILURE(startNextTurn(next));
  ASSERT_FALSE(appendSent(*client_, "s1", message("tool call", std::chrono::seconds(5))));
  workercore::Report nextReport = idleReport();
  nextReport.CommandID = "c2";
  nextReport.Status = "stopped";
  nextReport.FinalResponse.clear();
  // The earlier commit goes first, and is refused again: both stay staged.
  ASSERT_TRUE(client_->CommitTerminal(ctx_, next, "cancelled", nextReport));
  ASSERT_FALSE(appendSent(*client_, "s1", message("third turn")));
  ASSERT_FALSE(client_->CommitTerminal(ctx_, next, "cancelled", nextReport));
  ASSERT_FALSE(client_->SettleSessionEvents(ctx_, "s1"));
  EXPECT_EQ(texts(), (std::vector<std::string>{"answer", "tool call", "third turn"}));
}

// One session's commit held by the backend: the poll goes on, and another session is
// received and sends its events, while the commit waits.
TEST_F(TerminalCommitTest, AHeldCommitKeepsNeitherThePollNorAnotherSessionWaiting) {
  ASSERT_FALSE(client_->Close());
  workerhttp::ClientConfig patient = config();
  patient.HTTP.Timeout = std::chrono::minutes(5);  // The commit ends when the test lets it.
  client_ = newClient(patient);
  ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c1", message("final")));
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag first;
  server_->SetRequestObserver([&](const fakebackend::RecordedRequest& request) {
    if (request.Path != kCommitPath) return;
    std::call_once(first, [&] { arrived.set_value(); });
    released.wait();
  });
  auto committed = std::async(std::launch::async, [&] { return commit(); });
  arrived.get_future().wait();
  executions().Put("e2", "s2", "c2", 1);
  server_->State().Events().SetLog("s2", 0, 0);
  auto others = std::async(std::launch::async, [&]() -> base::Error {
    if (auto polled = client_->Poll(ctx_, kWorkerID, {}); !polled) return polled.error();
    TRY(client_->adoptEventCursors({cursorCommand("s2", 0, 0)}));
    workercore::Command start = executionCommand("c2", "e2", 1);
    start.SessionID = "s2";
    auto handles = client_->Receive(ctx_, kWorkerID, {start});
    if (!handles) return handles.error();
    TRY(client_->NativeStarted(ctx_, handles->at(0)));
    return appendSent(*client_, "s2", message("other session"));
  });
  // A bound against a hung test: before it passes, the commit is still held.
  const bool wentOn = others.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  EXPECT_TRUE(wentOn) << "the poll or another session waited for the held commit";
  EXPECT_EQ(committed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_FALSE(others.get());
  EXPECT_FALSE(committed.get());
  server_->SetRequestObserver(nullptr);
  EXPECT_EQ(phase(), "succeeded");
  EXPECT_EQ(executions().Get("e2")->Phase, "running");
  ASSERT_EQ(server_->State().Events().Events("s2").size(), 1u);
  EXPECT_EQ(server_->State().Events().Events("s2")[0]["text"], "other session");
}

struct GivenUpCase {
  const char* name;
  std::function<base::Error(workerhttp::Client&, const base::Context&,
                            workercore::ExecutionHandle&)>
      end;
  bool staged;  // Journalled as the commit staged, else as a queued report.
};

class GivenUpTurnEndTest : public TerminalCommitTest,
                           public ::testing::WithParamInterface<GivenUpCase> {};

// The session's batch is on the wire when its turn ends, for a caller that gives up
// meanwhile (a shutdown): the end is journalled for the replay and does not wait for
// that batch.
TEST_P(GivenUpTurnEndTest, IsJournalledAndDoesNotWaitForTheBatchOnTheWire) {
  ASSERT_FALSE(client_->Close());
  workerhttp::ClientConfig patient = config();
  patient.HTTP.Timeout = std::chrono::minutes(5);  // The batch ends when the test lets it.
  client_ = newClient(patient);
  HeldEventBatch held(*server_);
  ASSERT_FALSE(client_->AppendSessionEvent(ctx_, "s1", message("before")));
  ASSERT_TRUE(held.WaitForBatch());
  // Ends while the call waits for the batch, or before, when its save took longer.
  auto [givenUp, giveUp] = base::Scoped(base::WithTimeout(ctx_, std::chrono::milliseconds(50)));
  auto ended = std::async(std::launch::async, [&, &givenUp = givenUp] {
    return GetParam().end(*client_, givenUp, execution_);
  });
  // A bound against a hung test: the held batch passes only when the test lets it.
  ASSERT_EQ(ended.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_TRUE(base::Is(ended.get(), base::ErrDeadlineExceeded));
  EXPECT_TRUE(texts().empty()) << "the turn's end waited for the batch on the wire";
  held.Pass();
  const workerhttp::JournalState saved = settledJournal(*client_);
  if (GetParam().staged) {
    EXPECT_TRUE(saved.pendingTerminalCommits.contains("c1"));
  } else {
    ASSERT_EQ(saved.pendingReports.size(), 1u);
    EXPECT_EQ(saved.pendingReports[0].Report.Status, "idle");
  }
}

const GivenUpCase kGivenUpCases[] = {
    {"Commit",
     [](workerhttp::Client& client, const base::Context& ctx,
        workercore::ExecutionHandle& execution) {
       return client.CommitTerminal(ctx, execution, "succeeded", idleReport());
     },
     true},
    {"Report",
     [](workerhttp::Client& client, const base::Context& ctx, workercore::ExecutionHandle&) {
       return client.Report(ctx, idleReport());
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Table, GivenUpTurnEndTest, ::testing::ValuesIn(kGivenUpCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(TerminalCommitTest, NothingJournaledAndNothingStagedSendsNothing) {
  workercore::ExecutionHandle unknown = *execution_;
  unknown->ID = "e9";
  unknown->CommandID = "c9";
  workercore::Report report = idleReport();
  report.CommandID = "c9";
  ASSERT_FALSE(client_->CommitTerminal(ctx_, unknown, "succeeded", report));
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(savedJournal().pendingTerminalCommits.empty());
}

TEST_F(TerminalCommitTest, RefusedBeforeAnythingIsStaged) {
  struct Case {
    const char* name;
    workercore::ExecutionHandle execution;
    std::string outcome;
    workercore::Report report;
    const char* want;
  };
  workercore::Report otherCommand = idleReport();
  otherCommand.CommandID = "c2";
  workercore::Report otherSession = idleReport();
  otherSession.SessionID = "s2";
  const Case cases[] = {
      {"AbsentExecution", std::nullopt, "succeeded", idleReport(),
       "terminal commit identity is incomplete"},
      {"OtherCommand", execution_, "succeeded", otherCommand,
       "terminal commit identity is incomplete"},
      {"OtherSession", execution_, "succeeded", otherSession,
       "terminal commit identity is incomplete"},
      {"Canceled", execution_, "canceled", idleReport(),
       "unsupported SessionExecution outcome \"canceled\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workercore::ExecutionHandle execution = c.execution;
    EXPECT_EQ(client_->CommitTerminal(ctx_, execution, c.outcome, c.report).message(), c.want);
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(savedState("c1"), "running");
}

TEST_F(TerminalCommitTest, FailuresThatKeepTheCommitStaged) {
  struct Case {
    const char* name;
    fakebackend::Fault fault;
    const char* wantText;
  };
  fakebackend::Fault sameRevision;
  sameRevision.Status = 200;
  sameRevision.Body = nlohmann::json{{"id", "e1"}, {"revision", execution_->Revision}}.dump();
  const Case cases[] = {
      {"PreconditionWithAnotherCode", fakebackend::StatusFault(412, "other", "no"), "412"},
      {"Conflict", fakebackend::StatusFault(409, "session_execution_revision_conflict", "no"),
       "409"},
      {"AcknowledgedRevisionNotAbove", sameRevision,
       "SessionExecution e1 returned an invalid terminal commit acknowledgement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->AddFault({"POST", kCommitPath}, c.fault);
    base::Error err = commit();
    EXPECT_NE(err.message().find(c.wantText), std::string::npos) << err.message();
    EXPECT_EQ(savedJournal().pendingTerminalCommits.size(), 1u);
    EXPECT_EQ(savedState("c1"), "terminal_pending");
    EXPECT_EQ(phase(), "running");
  }
  ASSERT_FALSE(commit());
  EXPECT_EQ(phase(), "succeeded");
}

struct FallbackCase {
  const char* name;
  const char* path;  // The route that refuses the atomic way.
  fakebackend::Fault fault;
};

class TerminalCommitFallbackTest : public TerminalCommitTest,
                                   public ::testing::WithParamInterface<FallbackCase> {};

// The backend cannot take the commit: the staged events leave as batches of their
// own, then the report, then the outcome; nothing stays staged.
TEST_P(TerminalCommitFallbackTest, EventsThenReportThenOutcome) {
  const FallbackCase& c = GetParam();
  // The pre-commit flush only reaches the event route when something is queued.
  ASSERT_FALSE(client_->adoptLogInterest(workerhttp::sessionLogInterest{{}, 15000}));
  ASSERT_FALSE(appendSent(*client_, "s1", message("held", std::chrono::seconds(5))));
  ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c1", message("one")));
  ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c1", message("two")));
  server_->AddFault({"POST", c.path}, c.fault);
  ASSERT_FALSE(commit());
  std::vector<std::string> sent = requests();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2], "POST /worker/sessions/s1/output");
  EXPECT_EQ(sent.back(), "POST /worker/session-executions/e1/succeeded");
  EXPECT_EQ(std::count(sent.begin(), sent.end() - 2, std::string("POST ") + kEventsPath) +
                std::count(sent.begin(), sent.end() - 2, std::string("POST ") + kCommitPath),
            static_cast<std::ptrdiff_t>(sent.size() - 2));
  EXPECT_EQ(texts(), (std::vector<std::string>{"held", "one", "two"}));
  ASSERT_EQ(server_->State().Users().Checkpoints("s1").size(), 1u);
  EXPECT_EQ(server_->State().Users().Checkpoints("s1")[0]["final_response"], "done");
  EXPECT_EQ(phase(), "succeeded");
  EXPECT_EQ(execution_->Revision, executions().Get("e1")->Revision);
  workerhttp::JournalState saved = savedJournal();
  EXPECT_TRUE(saved.pendingTerminalCommits.empty());
  EXPECT_TRUE(saved.pendingTerminalEvents.empty());
  EXPECT_TRUE(saved.pendingSessionEvents.empty());
  EXPECT_TRUE(saved.pendingReports.empty());
  EXPECT_TRUE(saved.journalExecutions.empty());
}

const FallbackCase kFallbackCases[] = {
    {"NotFound", kCommitPath, fakebackend::StatusFault(404, "", "not found")},
    {"AtomicUnsupported", kCommitPath,
     fakebackend::StatusFault(412, "terminal_commit_atomic_unsupported", "no")},
    {"PrecommitRejected", kCommitPath,
     fakebackend::StatusFault(422, "terminal_commit_precommit_rejected", "no")},
    {"EventLogNotConfigured", kEventsPath,
     fakebackend::StatusFault(503, "", "session event log is not configured")},
};

INSTANTIATE_TEST_SUITE_P(Table, TerminalCommitFallbackTest, ::testing::ValuesIn(kFallbackCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Without an event log the fallback still ends the execution; the events stay
// queued and the failure says why.
TEST_F(TerminalCommitTest, FallbackFinishesEvenWhenTheEventsCannotBeSent) {
  ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c1", message("final")));
  ASSERT_FALSE(client_->adoptLogInterest(workerhttp::sessionLogInterest{{}, 15000}));
  ASSERT_FALSE(appendSent(*client_, "s1", message("held", std::chrono::seconds(5))));
  fakebackend::Fault noLog =
      fakebackend::StatusFault(503, "", "session event log is not configured");
  noLog.Times = 0;
  server_->AddFault({"POST", kEventsPath}, noLog);
  base::Error err = commit();
  EXPECT_NE(err.message().find("session event log is not configured"), std::string::npos)
      << err.message();
  EXPECT_EQ(phase(), "succeeded");
  EXPECT_EQ(server_->State().Users().Checkpoints("s1").size(), 1u);
  workerhttp::JournalState saved = savedJournal();
  EXPECT_EQ(saved.pendingSessionEvents.size(), 2u);
  EXPECT_TRUE(saved.pendingTerminalCommits.empty());
  EXPECT_TRUE(saved.journalExecutions.empty());
}

// An outcome the fallback could not send goes with a later replay, also after a
// restart, while the events still cannot be sent: they hold nothing back.
TEST_F(TerminalCommitTest, AFallbackOutcomeIsReplayedWhileTheEventsCannotBeSent) {
  ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c1", message("final")));
  fakebackend::Fault noLog =
      fakebackend::StatusFault(503, "", "session event log is not configured");
  noLog.Times = 0;
  server_->AddFault({"POST", kEventsPath}, noLog);
  server_->AddFault({"POST", kCommitPath}, fakebackend::StatusFault(404, "", "not found"));
  server_->AddFault({"POST", "/worker/session-executions/e1/succeeded"},
                    fakebackend::StatusFault(503, "", "down"));
  EXPECT_TRUE(commit());
  EXPECT_EQ(phase(), "running");
  restart();
  ASSERT_TRUE(client_->Poll(ctx_, kWorkerID, {}));
  EXPECT_EQ(phase(), "succeeded");
  workerhttp::JournalState saved = savedJournal();
  EXPECT_EQ(saved.pendingSessionEvents.size(), 1u);
  EXPECT_TRUE(saved.journalExecutions.empty());
}

// A numbering conflict before the commit renumbers the queued events into the numbers
// the staged commit held. The commit was never sent (it leaves only after them), so its
// events take the numbers after theirs: no number goes out under two batch ids, and the
// turn still ends in one atomic commit rather than through the fallback.
TEST_F(TerminalCommitTest, ARenumberingBeforeTheCommitMovesTheCommitsEventsAfterTheQueue) {
  ASSERT_FALSE(client_->adoptLogInterest(workerhttp::sessionLogInterest{{}, 15000}));
  const auto held = std::chrono::seconds(5);
  ASSERT_FALSE(appendSent(*client_, "s1", message("first", held)));               // 1
  ASSERT_FALSE(appendSent(*client_, "s1", message("second", held)));              // 2
  ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c1", message("final")));  // 3
  server_->State().Events().SetLog("s1", 0, 2);  // Two events arrived from elsewhere.
  ASSERT_FALSE(commit());
  EXPECT_EQ(numberedTexts(), (std::vector<std::pair<std::int64_t, std::string>>{
                                 {3, "first"}, {4, "second"}, {5, "final"}}));
  EXPECT_EQ(phase(), "succeeded");
  EXPECT_EQ(savedJournal().eventCursors["s1"], (workerhttp::eventCursor{0, 6}));
  expectEachNumberUnderOneBatchID();
  const std::vector<nlohmann::json> bodies = commitBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["event_batches"][0]["first_seq"], 5);
  EXPECT_TRUE(server_->Log().Matching("POST", "/worker/session-executions/e1/succeeded").empty());
}

// Two turns' commits wait, the first refused and the second staged behind the next
// turn's events, when a conflict renumbers the queue: every event takes its number in the
// order it goes out (the first turn's, its commit's answer, the next turn's, the second
// commit's answer), so both commits go through whole.
TEST_F(TerminalCommitTest, ARenumberingKeepsEachWaitingCommitBetweenItsTurnsEvents) {
  fakebackend::Fault down = fakebackend::StatusFault(503, "", "unavailable");
  down.Times = 0;
  server_->AddFault({"POST", kEventsPath}, down);
  ASSERT_TRUE(appendSent(*client_, "s1", message("turn 1")));                        // 1
  ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c1", message("answer 1")));  // 2
  ASSERT_TRUE(commit());  // Its events cannot leave, so neither can it.
  workercore::ExecutionHandle next;
  ASSERT_NO_FATAL_FAILURE(startNextTurn(next));
  // 3, held back by c1's commit; "turn 1" still cannot leave.
  ASSERT_TRUE(appendSent(*client_, "s1", message("turn 2")));
  ASSERT_FALSE(client_->StageTerminalEvent(ctx_, "s1", "c2", message("answer 2")));  // 4
  server_->Faults().Clear();
  server_->State().Events().SetLog("s1", 0, 1);  // One event arrived from elsewhere.
  workercore::Report nextReport = idleReport();
  nextReport.CommandID = "c2";
  ASSERT_FALSE(client_->CommitTerminal(ctx_, next, "succeeded", nextReport));
  EXPECT_EQ(numberedTexts(), (std::vector<std::pair<std::int64_t, std::string>>{
                                 {2, "turn 1"}, {3, "answer 1"}, {4, "turn 2"}, {5, "answer 2"}}));
  expectEachNumberUnderOneBatchID();
  EXPECT_EQ(phase(), "succeeded");
  EXPECT_EQ(executions().Get("e2")->Phase, "succeeded");
  for (const char* fallback :
       {"/worker/session-executions/e1/succeeded", "/worker/session-executions/e2/succeeded"})
    EXPECT_TRUE(server_->Log().Matching("POST", fallback).empty()) << fallback;
  EXPECT_EQ(savedJournal().eventCursors["s1"], (workerhttp::eventCursor{0, 6}));
}

TEST_F(TerminalCommitTest, AStoppedCommitEndsTheSessionsNumbering) {
  ASSERT_TRUE(client_->Receive(ctx_, kWorkerID, {executionCommand("c0")}));  // Sequence 1.
  ASSERT_EQ(savedJournal().sequences["s1"], 1);
  workercore::Report stopped = idleReport();
  stopped.Status = "stopped";
  ASSERT_FALSE(commit(stopped));
  workerhttp::JournalState saved = settledJournal(*client_);
  EXPECT_FALSE(saved.eventCursors.contains("s1"));
  EXPECT_FALSE(saved.sequences.contains("s1"));
}

}  // namespace
