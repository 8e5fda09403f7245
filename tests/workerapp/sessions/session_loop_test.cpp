// The session loop against the recording fake backend and agent: turn ends, staging,
// boundary batches, the failed-step rule, stops, fairness and bounded shutdown.
#include <algorithm>
#include <chrono>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/pids_limit.h"
#include "workerapp/runtime_harness.h"
#include "workercore/errors.h"

namespace workerapp {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testsupport::BackendCall;
using testsupport::BackendOp;
using testsupport::FakeSession;
using testsupport::Step;
using namespace testing_support;

constexpr char kMarker[] = "loop_marker";

workercore::SessionEvent eventOf(std::string type, std::string text = "") {
  workercore::SessionEvent event;
  event.Type = std::move(type);
  event.Text = std::move(text);
  return event;
}

workercore::Result turnEnd(std::string status, std::string output = "", bool evented = true) {
  workercore::Result result;
  result.Status = std::move(status);
  result.Output = std::move(output);
  result.OutputEvented = evented;
  return result;
}

workercore::Command boundaryInput(std::string id, std::string boundary, std::int64_t seq) {
  workercore::Command made = claimable(std::move(id), "input");
  made.BoundaryID = std::move(boundary);
  made.InputSeq = seq;
  return made;
}

bool isMarker(const BackendCall& call) { return call.Event && call.Event->Type == kMarker; }

std::vector<std::string> outcomesOf(const std::vector<BackendCall>& calls) {
  std::vector<std::string> seen;
  for (const BackendCall& call : calls)
    if (call.Op == BackendOp::Finish && call.Execution)
      seen.push_back(call.Execution->ID + "=" + call.Outcome);
  return seen;
}

std::vector<std::string> recoveredOf(const std::vector<BackendCall>& calls) {
  std::vector<std::string> seen;
  for (const BackendCall& call : calls)
    if (call.Op == BackendOp::RecoverUnknown && call.Execution) seen.push_back(call.Execution->ID);
  return seen;
}

std::vector<std::string> errorTypesOf(const std::vector<BackendCall>& calls) {
  std::vector<std::string> seen;
  for (const BackendCall& call : calls)
    if (call.Op == BackendOp::Report && !call.SentReport->ErrorType.empty())
      seen.push_back(call.SentReport->ErrorType);
  return seen;
}

std::vector<BackendCall> only(const std::vector<BackendCall>& calls, BackendOp op) {
  std::vector<BackendCall> kept;
  std::ranges::copy_if(calls, std::back_inserter(kept),
                       [op](const BackendCall& call) { return call.Op == op; });
  return kept;
}

// A runtime with one live session, opened by a start command (or a prewarm).
class LoopHarness : public RuntimeHarness<> {
 public:
  using RuntimeHarness::RuntimeHarness;
  void OpenSession(bool prewarm = false) {
    workercore::Command start = claimable("c0", "start");
    start.Prewarm = prewarm;
    backend.QueuePoll({start});
    Start();
    WaitForPass(1);
    session = agents.WaitForSession(1);
    record = runtime().lookupSession("s1");
    ASSERT_TRUE(record);
  }
  // A session whose first turn has ended, so that a boundary has a previous result.
  void OpenSessionAfterATurn() {
    OpenSession();
    session->Feed(turnEnd("idle"));
    Settle();
  }
  // Hands the loop an update stop request under ctx and returns its answer.
  base::Error InterruptForUpdate(const std::string& transitionID,
                                 const base::Context& ctx = base::Context::Background()) {
    auto reply = base::MakeChan<base::Error>(1);
    EXPECT_FALSE(record->updateInterrupt->TrySend(
        {.transitionID = transitionID, .ctx = ctx, .done = reply}));
    auto answered = reply->Recv(base::Context::Background());
    if (!answered || !*answered) return base::New("no answer");
    return **answered;
  }
  // Polls the commands and waits until the polling thread has handed them on.
  void Poll(std::vector<workercore::Command> commands) {
    backend.QueuePoll(std::move(commands));
    NextPass(++polls_);
  }
  // Polls the commands without waiting for the polling thread; WaitForLastPass does.
  void PollInBackground(std::vector<workercore::Command> commands) {
    backend.QueuePoll(std::move(commands));
    clock.Advance(std::chrono::seconds(5));
    ++polls_;
  }
  void WaitForLastPass() { WaitForPass(polls_); }
  // Everything the loop was given before this point has been handled once the loop
  // appends the marker event, since it works through its results in order.
  void Settle() {
    session->FeedEvent(eventOf(kMarker));
    ++markers_;
    for (;;) {
      std::vector<BackendCall> appends = backend.CallsOf(BackendOp::AppendSessionEvent);
      if (std::ranges::count_if(appends, isMarker) == markers_) return;
      ASSERT_TRUE(backend.WaitForCalls(BackendOp::AppendSessionEvent, appends.size() + 1));
    }
  }
  // Later calls are the test's to look at.
  void Mark() { mark_ = backend.Calls().size(); }
  // The calls since the mark, without polls and marker appends.
  std::vector<BackendCall> Since() const {
    std::vector<BackendCall> all = backend.Calls();
    std::vector<BackendCall> kept;
    for (std::size_t i = mark_; i < all.size(); ++i)
      if (!isMarker(all[i]) && all[i].Op != pollOp()) kept.push_back(all[i]);
    return kept;
  }
  std::vector<std::string> OperationsSince() const {
    std::vector<std::string> seen;
    for (const BackendCall& call : Since()) seen.emplace_back(testsupport::OpName(call.Op));
    return seen;
  }
  void WaitUntilLoopEnds() {
    ASSERT_TRUE(
        record->done.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }

  std::shared_ptr<FakeSession> session;
  std::shared_ptr<activeSession> record;

 private:
  std::size_t polls_ = 1;
  std::ptrdiff_t markers_ = 0;
  std::size_t mark_ = 0;
};

struct TurnEndCase {
  const char* name;
  bool prewarm;           // No current batch.
  bool mergedInput;       // A second plain input joins the turn.
  int promotionFailures;  // PromoteTerminalEvents fails this many times first.
  std::vector<workercore::Result> feed;
  std::vector<std::string> want;
  std::vector<std::string> wantOutcomes;
  bool sessionEnds;
};

workercore::Result event(std::string type, std::string text = "") {
  workercore::Result result;
  result.Event = eventOf(std::move(type), std::move(text));
  return result;
}

const TurnEndCase kTurnEndCases[] = {
    {"OneMessageIsStagedAndCommitted",
     false,
     false,
     0,
     {event("assistant_message", "hi"), turnEnd("idle", "hi")},
     {"StageTerminalEvent", "CommitTerminal"},
     {},
     false},
    {"NoMessageStillCommits", false, false, 0, {turnEnd("")}, {"CommitTerminal"}, {}, false},
    {"TwoMessagesPromoteTheFirst",
     false,
     false,
     0,
     {event("assistant_message", "a"), event("assistant_message", "b"), turnEnd("idle")},
     {"StageTerminalEvent", "PromoteTerminalEvents", "StageTerminalEvent", "CommitTerminal"},
     {},
     false},
    {"ToolCallAfterAMessagePromotesItFirst",
     false,
     false,
     0,
     {event("assistant_message", "a"), event("tool_call"), turnEnd("idle")},
     {"StageTerminalEvent", "PromoteTerminalEvents", "AppendSessionEvent", "CommitTerminal"},
     {},
     false},
    {"UneventedOutputIsStagedWithTheCommit",
     false,
     false,
     0,
     {turnEnd("idle", "done", false)},
     {"CommitTerminalWithEvent"},
     {},
     false},
    {"PromotionFailingTwiceReportsAndFinishes",
     false,
     false,
     2,
     {event("assistant_message", "a"), event("tool_call"), event("assistant_message", "b"),
      turnEnd("idle")},
     {"StageTerminalEvent", "PromoteTerminalEvents", "PromoteTerminalEvents", "AppendSessionEvent",
      "PromoteTerminalEvents", "AppendSessionEvent", "Report", "Finish"},
     {"exec-c0=succeeded"},
     false},
    {"ErrorCommitsFailedAndClosesTheSession",
     false,
     false,
     0,
     {turnEnd("error")},
     {"CommitTerminal"},
     {},
     true},
    {"MergedInputsReportAndFinishBoth",
     false,
     true,
     0,
     {event("assistant_message", "a"), turnEnd("idle", "a")},
     {"StageTerminalEvent", "PromoteTerminalEvents", "Report", "Finish", "Finish"},
     {"exec-c0=succeeded", "exec-i1=succeeded"},
     false},
    {"MergedInputsWithUneventedOutputAppendIt",
     false,
     true,
     0,
     {turnEnd("stopped", "x", false)},
     {"AppendSessionEvent", "Report", "Finish", "Finish"},
     {"exec-c0=cancelled", "exec-i1=cancelled"},
     true},
    {"IdleWithoutABatchReportsNamingNoCommand",
     true,
     false,
     0,
     {turnEnd("idle")},
     {"Report"},
     {},
     false},
    {"StoppedWithoutABatchReportsNothing", true, false, 0, {turnEnd("stopped")}, {}, {}, true},
};

class TurnEndTest : public testing::TestWithParam<TurnEndCase> {};

TEST_P(TurnEndTest, SendsExactlyTheseCalls) {
  const TurnEndCase& c = GetParam();
  LoopHarness harness;
  harness.OpenSession(c.prewarm);
  if (c.mergedInput) {
    harness.Poll({claimable("i1", "input")});
    ASSERT_TRUE(harness.session->WaitForCalls(testsupport::SessionOp::Send, 1));
    harness.Settle();
  }
  for (int i = 0; i < c.promotionFailures; ++i)
    harness.backend.Script(BackendOp::PromoteTerminalEvents, Step::Fail(base::New("down")));
  harness.Mark();
  for (const workercore::Result& result : c.feed) harness.session->Feed(result);
  if (c.sessionEnds)
    harness.WaitUntilLoopEnds();
  else
    harness.Settle();
  EXPECT_THAT(harness.OperationsSince(), ElementsAreArray(c.want));
  // Finish of the turn's executions, without the prewarm's own earlier one.
  EXPECT_THAT(outcomesOf(harness.Since()), ElementsAreArray(c.wantOutcomes));
  EXPECT_EQ(harness.runtime().liveSessionIDs().empty(), c.sessionEnds);
  for (const BackendCall& call : only(harness.Since(), BackendOp::CommitTerminal)) {
    EXPECT_EQ(call.Execution->ID, "exec-c0");
    EXPECT_EQ(call.Outcome, c.feed.back().Status == "error" ? "failed" : "succeeded");
    EXPECT_EQ(call.SentReport->CommandID, "c0");
  }
  for (const BackendCall& call : only(harness.Since(), BackendOp::Report))
    EXPECT_EQ(call.SentReport->CommandID, c.prewarm ? "" : c.mergedInput ? "i1" : "c0");
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

INSTANTIATE_TEST_SUITE_P(Table, TurnEndTest, testing::ValuesIn(kTurnEndCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SessionLoopTest, PromotionFailureLogsOnceAndTheNextTurnStagesAgain) {
  LoopHarness harness;
  harness.OpenSession();
  harness.backend.Script(BackendOp::PromoteTerminalEvents, Step::Fail(base::New("down")));
  harness.backend.Script(BackendOp::PromoteTerminalEvents, Step::Fail(base::New("down")));
  harness.session->Feed(event("assistant_message", "a"));
  harness.session->Feed(event("tool_call"));
  harness.session->Feed(turnEnd("idle"));
  harness.Settle();
  harness.Poll({claimable("i1", "input")});
  ASSERT_TRUE(harness.session->WaitForCalls(testsupport::SessionOp::Send, 1));
  harness.Settle();
  harness.Mark();
  harness.session->Feed(event("assistant_message", "b"));
  harness.session->Feed(turnEnd("idle"));
  harness.Settle();
  EXPECT_THAT(harness.OperationsSince(), ElementsAre("StageTerminalEvent", "CommitTerminal"));
  EXPECT_EQ(harness.logs.Count("quorbel-worker: staged terminal event promotion failed session=s1 "
                               "command=c0: down"),
            1);
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// The answer that only the result carries is staged and committed by one call, so that
// one journal save carries both.
TEST(SessionLoopTest, UneventedOutputGoesWithTheCommitInOneCall) {
  LoopHarness harness;
  harness.OpenSession();
  harness.Mark();
  harness.session->Feed(turnEnd("idle", "done", false));
  harness.Settle();
  const std::vector<BackendCall> sent = only(harness.Since(), BackendOp::CommitTerminalWithEvent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Execution->ID, "exec-c0");
  EXPECT_EQ(sent[0].Outcome, "succeeded");
  EXPECT_EQ(sent[0].SentReport->CommandID, "c0");
  EXPECT_EQ(sent[0].SentReport->FinalResponse, "done");
  EXPECT_EQ(sent[0].Event->Actor, "assistant");
  EXPECT_EQ(sent[0].Event->Type, "assistant_message");
  EXPECT_EQ(sent[0].Event->Text, "done");
  EXPECT_FALSE(sent[0].Event->EventAt.empty());
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// An answer that cannot be staged is published as it stands, and the turn reported and
// finished, as when staging it on its own fails.
TEST(SessionLoopTest, UneventedOutputThatCannotBeStagedIsReportedAndFinished) {
  LoopHarness harness;
  harness.OpenSession();
  harness.backend.Script(BackendOp::CommitTerminalWithEvent, Step::Fail(base::New("full")));
  harness.Mark();
  harness.session->Feed(turnEnd("idle", "done", false));
  harness.Settle();
  EXPECT_THAT(harness.OperationsSince(),
              ElementsAre("CommitTerminalWithEvent", "PromoteTerminalEvents", "Report", "Finish"));
  EXPECT_THAT(outcomesOf(harness.Since()), ElementsAre("exec-c0=succeeded"));
  EXPECT_EQ(harness.logs.Count(
                "quorbel-worker: canonical assistant event append failed session=s1: full"),
            1);
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// A backend that cannot stage and commit in one call gets the two calls.
TEST(SessionLoopTest, UneventedOutputIsStagedThenCommittedWithoutTheCombinedCall) {
  RuntimeHarness<testsupport::FakeBackend> harness;
  harness.backend.QueuePoll({claimable("c0", "start")});
  harness.Start();
  harness.WaitForPass(1);
  std::shared_ptr<FakeSession> session = harness.agents.WaitForSession(1);
  session->Feed(turnEnd("idle", "done", false));
  ASSERT_TRUE(harness.backend.WaitForCalls(BackendOp::CommitTerminal, 1));
  std::vector<std::string> ending;
  for (const std::string& op : harness.backend.Operations())
    if (op == "StageTerminalEvent" || op == "CommitTerminal") ending.push_back(op);
  EXPECT_THAT(ending, ElementsAre("StageTerminalEvent", "CommitTerminal"));
  EXPECT_EQ(harness.backend.CallsOf(BackendOp::StageTerminalEvent).at(0).Event->Text, "done");
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

TEST(SessionLoopTest, ResultStreamClosedFailsTheTurnAndThePendingBatches) {
  LoopHarness harness;
  harness.OpenSession();
  harness.session->CloseResults();
  harness.WaitUntilLoopEnds();
  auto commits = only(harness.Since(), BackendOp::CommitTerminal);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].Outcome, "failed");
  EXPECT_EQ(commits[0].SentReport->ErrorType, "agent_result_stream_closed");
  EXPECT_EQ(commits[0].SentReport->ErrorMessage, "native agent result stream closed");
  EXPECT_TRUE(harness.runtime().liveSessionIDs().empty());
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

TEST(SessionLoopTest, BoundaryBatchOfThreeInputsIsDeliveredInOrderWithReceipts) {
  LoopHarness harness;
  harness.OpenSessionAfterATurn();
  harness.Mark();
  harness.Poll(
      {boundaryInput("b3", "bd", 3), boundaryInput("b1", "bd", 1), boundaryInput("b2", "bd", 2)});
  for (std::size_t turn = 1; turn <= 3; ++turn) {
    ASSERT_TRUE(harness.backend.WaitForCalls(BackendOp::CommitBoundary, turn));
    harness.session->Feed(turnEnd("idle"));
  }
  ASSERT_TRUE(harness.backend.WaitForCalls(BackendOp::FinishBoundary, 3));
  harness.Settle();
  const std::vector<std::string> delivery = {"Send",   "NativeStarted",  "CommitBoundary", "Report",
                                             "Report", "FinishBoundary", "Finish"};
  std::vector<std::string> want = {"PrepareBoundary", "Receive"};
  // Send is the agent's, not the backend's: drop it from the expected list.
  for (int turn = 0; turn < 3; ++turn)
    for (const std::string& op : delivery)
      if (op != "Send") want.push_back(op);
  EXPECT_THAT(harness.OperationsSince(), ElementsAreArray(want));
  auto commits = only(harness.Since(), BackendOp::CommitBoundary);
  auto finishes = only(harness.Since(), BackendOp::FinishBoundary);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string id = "b" + std::to_string(i + 1);
    const std::string receipt = "receipt-" + std::to_string(i + 1);
    ASSERT_EQ(commits[i].Commands.size(), 1u);
    EXPECT_EQ(commits[i].Commands[0].ID, id);
    EXPECT_EQ(commits[i].Receipts[0].ID, receipt);
    EXPECT_EQ(finishes[i].CommandID, id);
    EXPECT_EQ(finishes[i].StopReason, "completed");
    EXPECT_EQ(finishes[i].Receipts.at(0).ID, receipt);
  }
  EXPECT_THAT(outcomesOf(harness.Since()),
              ElementsAre("exec-b1=succeeded", "exec-b2=succeeded", "exec-b3=succeeded"));
  std::vector<std::string> sent;
  for (const testsupport::SessionCall& call : harness.session->Calls())
    if (call.Op == testsupport::SessionOp::Send) sent.push_back(call.CommandID);
  EXPECT_THAT(sent, ElementsAre("b1", "b2", "b3"));
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// Where a boundary input's delivery fails, and what closes meanwhile.
enum class failingStep { Prepare, Send, NativeStarted, CommitBoundary };
enum class meanwhile { Nothing, GateCloses, AuthenticationChanges };

struct SettleCase {
  const char* name;
  failingStep step;
  meanwhile condition;
  std::vector<std::string> wantOutcomes;
  std::vector<std::string> wantRecovered;
  std::string wantError;  // The failure report's error type; empty for none.
  bool sessionEnds;
};

const SettleCase kSettleCases[] = {
    {"PrepareFails",
     failingStep::Prepare,
     meanwhile::Nothing,
     {},
     {},
     "boundary_prepare_failed",
     false},
    {"PrepareGateClosed", failingStep::Prepare, meanwhile::GateCloses, {}, {}, "", false},
    {"PrepareAuthChanged",
     failingStep::Prepare,
     meanwhile::AuthenticationChanges,
     {},
     {},
     "",
     true},
    {"SendFails",
     failingStep::Send,
     meanwhile::Nothing,
     {"exec-b1=failed", "exec-b2=failed"},
     {},
     "agent_input_failed",
     false},
    {"SendGateClosed",
     failingStep::Send,
     meanwhile::GateCloses,
     {"exec-b2=cancelled"},
     {"exec-b1"},
     "",
     false},
    {"SendAuthChanged",
     failingStep::Send,
     meanwhile::AuthenticationChanges,
     {"exec-b1=cancelled", "exec-b2=cancelled"},
     {},
     "",
     true},
    {"NativeStartedFails",
     failingStep::NativeStarted,
     meanwhile::Nothing,
     {"exec-b1=failed", "exec-b2=failed"},
     {},
     "execution_native_start_rejected",
     false},
    {"NativeStartedGateClosed",
     failingStep::NativeStarted,
     meanwhile::GateCloses,
     {"exec-b2=cancelled"},
     {"exec-b1"},
     "",
     false},
    {"NativeStartedAuthChanged",
     failingStep::NativeStarted,
     meanwhile::AuthenticationChanges,
     {"exec-b1=cancelled", "exec-b2=cancelled"},
     {},
     "",
     true},
    {"CommitFails",
     failingStep::CommitBoundary,
     meanwhile::Nothing,
     {"exec-b1=failed", "exec-b2=failed"},
     {},
     "boundary_commit_failed",
     false},
    // The commit does not test the gate: the input is with the agent.
    {"CommitGateClosed",
     failingStep::CommitBoundary,
     meanwhile::GateCloses,
     {"exec-b1=failed", "exec-b2=failed"},
     {},
     "boundary_commit_failed",
     false},
    {"CommitAuthChanged",
     failingStep::CommitBoundary,
     meanwhile::AuthenticationChanges,
     {"exec-b1=cancelled", "exec-b2=cancelled"},
     {},
     "",
     true},
};

class FailedStepTest : public testing::TestWithParam<SettleCase> {};

TEST_P(FailedStepTest, SettlesByTheOneRule) {
  const SettleCase& c = GetParam();
  LoopHarness harness;
  harness.OpenSessionAfterATurn();
  auto held = std::make_shared<testsupport::Gate>();
  const base::Error failure = base::New("refused");
  switch (c.step) {
    case failingStep::Prepare:
      harness.backend.Script(BackendOp::PrepareBoundary, Step::Block(held, failure));
      break;
    case failingStep::Send:
      harness.session->Script(testsupport::SessionOp::Send, Step::Block(held, failure));
      break;
    case failingStep::NativeStarted:
      // The start command's own NativeStarted came before.
      harness.backend.Script(BackendOp::NativeStarted, Step::Block(held, failure));
      break;
    case failingStep::CommitBoundary:
      harness.backend.Script(BackendOp::CommitBoundary, Step::Block(held, failure));
      break;
  }
  harness.Mark();
  harness.Poll({boundaryInput("b1", "bd", 1), boundaryInput("b2", "bd", 2)});
  ASSERT_TRUE(held->WaitForEntered(1));
  if (c.condition == meanwhile::GateCloses) {
    ASSERT_TRUE(harness.runtime().updateGate().close("transition-1"));
  }
  if (c.condition == meanwhile::AuthenticationChanges)
    harness.backend.AdvanceAccountAuthGeneration();
  held->Release();
  if (c.sessionEnds)
    harness.WaitUntilLoopEnds();
  else
    harness.Settle();
  EXPECT_THAT(outcomesOf(harness.Since()), ElementsAreArray(c.wantOutcomes));
  EXPECT_THAT(recoveredOf(harness.Since()), ElementsAreArray(c.wantRecovered));
  std::vector<std::string> errors = errorTypesOf(harness.Since());
  if (c.wantError.empty())
    EXPECT_TRUE(errors.empty());
  else
    EXPECT_THAT(errors, ElementsAre(c.wantError));
  EXPECT_EQ(harness.runtime().liveSessionIDs().empty(), c.sessionEnds);
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

INSTANTIATE_TEST_SUITE_P(Table, FailedStepTest, testing::ValuesIn(kSettleCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SessionLoopTest, StopWhileIdleReportsStoppedAndClosesTheSession) {
  LoopHarness harness;
  harness.OpenSession(/*prewarm=*/true);
  harness.Mark();
  harness.Poll({claimable("x1", "stop")});
  harness.WaitUntilLoopEnds();
  auto sent = only(harness.Since(), BackendOp::Report);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].SentReport->Status, "stopped");
  EXPECT_EQ(sent[0].SentReport->CommandID, "");
  EXPECT_EQ(harness.session->CountOf(testsupport::SessionOp::Stop), 1u);
  EXPECT_EQ(harness.session->CountOf(testsupport::SessionOp::Close), 1u);
  EXPECT_TRUE(harness.runtime().liveSessionIDs().empty());
  EXPECT_TRUE(
      harness.logs.Contains("quorbel-worker: interrupting native session s1 for command x1"));
  // Run's end finds the agent stopped already and stops nothing twice.
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
  EXPECT_EQ(harness.session->CountOf(testsupport::SessionOp::Stop), 1u);
}

// Opens a session whose first turn has ended and hands it input "i1", which the agent
// does not read: its write holds the loop until the returned gate is released.
std::shared_ptr<testsupport::Gate> holdInAnUnreadInput(LoopHarness& harness) {
  harness.OpenSession();
  harness.session->Feed(turnEnd("idle"));
  harness.Settle();
  auto unread = std::make_shared<testsupport::Gate>();
  harness.session->Script(testsupport::SessionOp::Send,
                          Step::Block(unread, base::New("stdin: context canceled")));
  harness.Poll({claimable("i1", "input")});
  EXPECT_TRUE(unread->WaitForEntered(1));
  harness.Mark();
  return unread;
}

// Since the mark: the stop answered "stopped" and the cut input cancelled, without a
// failure; the agent stopped once.
void expectTheStopCutTheInput(LoopHarness& harness) {
  harness.WaitUntilLoopEnds();
  auto reports = only(harness.Since(), BackendOp::Report);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].SentReport->Status, "stopped");
  EXPECT_THAT(outcomesOf(harness.Since()), ElementsAre("exec-i1=cancelled"));
  EXPECT_TRUE(errorTypesOf(harness.Since()).empty());
  EXPECT_EQ(harness.session->CountOf(testsupport::SessionOp::Stop), 1u);
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// An agent that no longer reads its input holds the loop in the input's write; a stop
// meanwhile reaches the agent from the polling thread, which cuts the write, and the
// input ends with the stop.
TEST(SessionLoopTest, AStopCutsAnInputTheAgentDoesNotRead) {
  LoopHarness harness;
  std::shared_ptr<testsupport::Gate> unread = holdInAnUnreadInput(harness);
  harness.Poll({claimable("x1", "stop")});
  ASSERT_TRUE(harness.session->WaitForCalls(testsupport::SessionOp::Stop, 1));
  unread->Release();  // What the agent's stop does to the write.
  expectTheStopCutTheInput(harness);
}

// An agent that takes the stop (an interrupt is only a signal) yet still reads none of
// its input leaves the write held: within the stop grace the agent is closed, which
// cuts the write, and the stop is answered.
TEST(SessionLoopTest, AStopTheAgentTakesWithoutReadingItsInputClosesIt) {
  LoopHarness harness({}, std::chrono::seconds(10), std::chrono::seconds(30),
                      std::chrono::milliseconds(200));
  std::shared_ptr<testsupport::Gate> unread = holdInAnUnreadInput(harness);
  harness.Poll({claimable("x1", "stop")});
  ASSERT_TRUE(harness.session->WaitForCalls(testsupport::SessionOp::Close, 1));
  unread->Release();  // What closing the agent does to the write.
  expectTheStopCutTheInput(harness);
}

// The stop behind an unread input waits for the agent's stop, which an agent that
// takes nothing holds for the whole stop grace: the poll goes on meanwhile, and the
// next poll's commands are handled before the agent has answered.
TEST(SessionLoopTest, TheStopOfAnAgentThatReadsNothingDoesNotHoldThePoll) {
  LoopHarness harness({}, std::chrono::seconds(10), std::chrono::seconds(30),
                      std::chrono::seconds(30));
  harness.OpenSession();
  auto unread = std::make_shared<testsupport::Gate>();
  harness.session->Script(testsupport::SessionOp::Send,
                          Step::Block(unread, base::New("stdin: context canceled")));
  auto stopping = std::make_shared<testsupport::Gate>();
  harness.session->Script(testsupport::SessionOp::Stop, Step::Block(stopping));
  harness.Poll({claimable("i1", "input")});
  ASSERT_TRUE(unread->WaitForEntered(1));
  harness.Mark();
  harness.Poll({claimable("x1", "stop")});
  ASSERT_TRUE(stopping->WaitForEntered(1));
  harness.Poll({claimable("x9", "stop", "s9")});  // A session that is not live.
  auto reports = only(harness.Since(), BackendOp::Report);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].SentReport->SessionID, "s9");
  // Still stopping: a poll that waited for the agent's stop would find it given up
  // on, and its session closed.
  EXPECT_EQ(harness.session->CountOf(testsupport::SessionOp::Close), 0u);
  stopping->Release();
  unread->Release();  // What the agent's stop does to the write.
  harness.WaitUntilLoopEnds();
  std::vector<std::string> answered;
  for (const BackendCall& call : only(harness.Since(), BackendOp::Report))
    answered.push_back(call.SentReport->Status + ":" + call.SentReport->SessionID);
  EXPECT_THAT(answered, ElementsAre("stopped:s9", "stopped:s1"));
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// A full control queue behind an input the agent does not read: the stop cannot wait
// for room, as the loop makes none until the write is cut. It cuts the write first,
// the queued inputs are not sent, and the stop is answered.
TEST(SessionLoopTest, AStopBehindAFullQueueCutsTheUnreadInputFirst) {
  LoopHarness harness;
  harness.OpenSessionAfterATurn();
  auto unread = std::make_shared<testsupport::Gate>();
  harness.session->Script(testsupport::SessionOp::Send,
                          Step::Block(unread, base::New("stdin: context canceled")));
  harness.Poll({claimable("i0", "input")});
  ASSERT_TRUE(unread->WaitForEntered(1));
  std::vector<workercore::Command> queued;
  std::vector<std::string> cancelled = {"exec-i0=cancelled"};
  for (std::size_t i = 1; i <= activeSession::kControlCapacity; ++i) {
    queued.push_back(claimable("i" + std::to_string(i), "input"));
    cancelled.push_back("exec-i" + std::to_string(i) + "=cancelled");
  }
  harness.Poll(queued);
  harness.Mark();
  // The polling thread hands the stop on only once the loop makes room.
  harness.backend.QueuePoll({claimable("x1", "stop")});
  harness.clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(harness.session->WaitForCalls(testsupport::SessionOp::Stop, 1));
  unread->Release();  // What the agent's stop does to the write.
  harness.WaitUntilLoopEnds();
  EXPECT_EQ(harness.session->CountOf(testsupport::SessionOp::Send), 1u);
  auto reports = only(harness.Since(), BackendOp::Report);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].SentReport->Status, "stopped");
  EXPECT_THAT(outcomesOf(harness.Since()), testing::UnorderedElementsAreArray(cancelled));
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// A stop is itself a deadline: an agent that refuses it, or does not take it within
// the stop grace, is closed (which ends its process group), and the stop is answered
// "stopped" with its turn cancelled all the same.
TEST(SessionLoopTest, AStopTheAgentDoesNotTakeClosesItAndIsAnswered) {
  struct refusal {
    const char* name;
    bool answers;  // The agent's stop fails at once; else it never returns by itself.
  };
  for (const refusal& c : {refusal{"Refused", true}, refusal{"Unanswered", false}}) {
    SCOPED_TRACE(c.name);
    LoopHarness harness({}, std::chrono::seconds(10), std::chrono::seconds(30),
                        std::chrono::milliseconds(100));
    harness.OpenSession();
    auto never = std::make_shared<testsupport::Gate>();  // Never released.
    harness.session->Script(testsupport::SessionOp::Stop,
                            c.answers ? Step::Fail(base::New("wedged")) : Step::Block(never));
    harness.Mark();
    harness.Poll({claimable("x1", "stop")});
    harness.WaitUntilLoopEnds();
    auto reports = only(harness.Since(), BackendOp::Report);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].SentReport->Status, "stopped");
    EXPECT_EQ(reports[0].SentReport->CommandID, "c0");
    EXPECT_THAT(outcomesOf(harness.Since()), ElementsAre("exec-c0=cancelled"));
    EXPECT_EQ(harness.session->CountOf(testsupport::SessionOp::Close), 1u);
    EXPECT_TRUE(harness.runtime().liveSessionIDs().empty());
    EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
  }
}

// "0", "1", ... up to count - 1.
std::vector<std::string> numbered(std::size_t count) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) texts.push_back(std::to_string(i));
  return texts;
}

// What the backend got, a call a line, as "operation: what".
std::vector<std::string> described(const std::vector<BackendCall>& calls) {
  std::vector<std::string> lines;
  for (const BackendCall& call : calls) {
    std::string line(testsupport::OpName(call.Op));
    if (call.Event) line += ": " + call.Event->Type + " " + call.Event->Text;
    if (call.SentReport)
      line += ": " + call.SentReport->Status + " of [" + call.SentReport->CommandID + "] " +
              call.Outcome;
    lines.push_back(line);
  }
  return lines;
}

// How an agent answers a stop while its turn runs, as its driver hands that on: whether
// its stop reached the agent, what the agent then gives as its turn's end, and whether
// it exits after it. Each row is one shape an agent family gives.
struct InterruptAnswerCase {
  const char* name;
  // The driver reports that the turn was over before the interrupt could reach it
  // (workercore::ErrTurnAlreadyOver); else the interrupt reached the agent.
  bool turnWasOver;
  workercore::Result (*end)();
  bool exitsAfter;  // The agent's stream ends after its turn's end.
  // What the backend gets after the stop came, in order: the stop's answers and the
  // settled executions ("report: <status> [<command>]", "<execution>=<outcome>") and the
  // final answer committed with the turn ("" for none).
  std::vector<std::string> want;
  const char* answer;
  // The texts of the events appended after the stop came.
  std::vector<std::string> appended;
};

workercore::Result partial(const char* status) {
  return turnEnd(status, "PARTIAL before interrupt", /*evented=*/false);
}
workercore::Result claudeAborted() { return turnEnd("idle", ""); }
workercore::Result claudeFailed() {
  workercore::Result result = turnEnd("error");
  result.ErrorType = "claude_transport";
  result.ErrorMessage = "claude stream: turn failed: error_during_execution";
  return result;
}
workercore::Result idlePartial() { return partial("idle"); }
workercore::Result stoppedPartial() { return partial("stopped"); }
workercore::Result codexInterrupted() { return turnEnd("stopped"); }
workercore::Result theAnswer() { return turnEnd("idle", "the answer", /*evented=*/false); }
workercore::Result theAnswerByItself() {
  workercore::Result result = theAnswer();
  result.EndedByItself = true;
  return result;
}

const std::vector<std::string> kStoppedTurn = {"report: stopped [c0]", "exec-c0=cancelled"};
const std::vector<std::string> kTurnThenStop = {"exec-c0=succeeded", "report: stopped []"};

const InterruptAnswerCase kInterruptAnswers[] = {
    {"ClaudeAbortedResult", false, claudeAborted, false, kStoppedTurn, "", {}},
    {"ClaudeAbortedResultAndExit", false, claudeAborted, true, kStoppedTurn, "", {}},
    {"ClaudeErrorResult", false, claudeFailed, false, kStoppedTurn, "", {}},
    {"CursorStopHookAborted",
     false,
     idlePartial,
     false,
     kStoppedTurn,
     "",
     {"PARTIAL before interrupt"}},
    {"CursorStopHookInterrupted",
     false,
     idlePartial,
     false,
     kStoppedTurn,
     "",
     {"PARTIAL before interrupt"}},
    {"CursorStopHookCancelled",
     false,
     stoppedPartial,
     false,
     kStoppedTurn,
     "",
     {"PARTIAL before interrupt"}},
    {"ACPCancelled", false, stoppedPartial, false, kStoppedTurn, "", {"PARTIAL before interrupt"}},
    {"ACPEndTurn", false, idlePartial, false, kStoppedTurn, "", {"PARTIAL before interrupt"}},
    {"CodexInterrupted", false, codexInterrupted, false, kStoppedTurn, "", {}},
    {"CodexNoActiveTurn", true, theAnswer, false, kTurnThenStop, "the answer", {}},
    {"CursorStopHookBeforeTheInterrupt", true, theAnswer, false, kTurnThenStop, "the answer", {}},
    // The interrupt went out, but the agent's answer to it was behind its turn's end,
    // which says the agent ended the turn by itself (codex's completed turn ahead of its
    // "no active turn", a claude result read just after the interrupt was sent).
    {"CompletedBehindTheInterrupt",
     false,
     theAnswerByItself,
     false,
     kTurnThenStop,
     "the answer",
     {}},
};

// The stop's answers, the settled executions and the answer committed with the turn.
struct stopSettled {
  std::vector<std::string> calls;
  std::string answer;
};
stopSettled settledSince(const LoopHarness& harness) {
  stopSettled settled;
  for (const BackendCall& call : harness.Since()) {
    if (call.Op == BackendOp::Report)
      settled.calls.push_back("report: " + call.SentReport->Status + " [" +
                              call.SentReport->CommandID + "]");
    if ((call.Op == BackendOp::CommitTerminal || call.Op == BackendOp::CommitTerminalWithEvent) &&
        call.SentReport)
      settled.answer = call.SentReport->FinalResponse;
    if (call.Op == BackendOp::CommitTerminalWithEvent && call.Execution)
      settled.calls.push_back(call.Execution->ID + "=" + call.Outcome);
    if (call.Op == BackendOp::Finish && call.Execution)
      settled.calls.push_back(call.Execution->ID + "=" + call.Outcome);
  }
  return settled;
}

// The texts of the events appended since the mark, in order.
std::vector<std::string> appendedTexts(const LoopHarness& harness) {
  std::vector<std::string> texts;
  for (const auto& call : only(harness.Since(), BackendOp::AppendSessionEvent))
    texts.push_back(call.Event ? call.Event->Text : "");
  return texts;
}

class InterruptAnswerTest : public testing::TestWithParam<InterruptAnswerCase> {};

// An end the agent gives once the interrupt reached it, in whatever shape, confirms the
// stop and answers nothing: the stop is answered for the running command, its execution
// cancelled, and what the agent said last kept as its message. Only the agent's word that
// its turn was already over, or that it ended it by itself, lets the turn end as it did,
// with its answer; the stop is then answered as a stop of an idle session. Either way the
// session ends.
TEST_P(InterruptAnswerTest, TheStopEndsTheSession) {
  const InterruptAnswerCase& c = GetParam();
  LoopHarness harness;
  harness.OpenSession();
  harness.session->LeaveTurnsAtStop();
  auto stopping = std::make_shared<testsupport::Gate>();
  harness.session->Script(
      testsupport::SessionOp::Stop,
      Step::Block(stopping, c.turnWasOver ? workercore::ErrTurnAlreadyOver : base::Error()));
  harness.Mark();
  harness.Poll({claimable("x1", "stop")});
  ASSERT_TRUE(stopping->WaitForEntered(1));
  harness.session->Feed(c.end());
  if (c.exitsAfter) harness.session->CloseResults();
  stopping->Release();
  harness.WaitUntilLoopEnds();
  stopSettled settled = settledSince(harness);
  EXPECT_EQ(settled.calls, c.want);
  EXPECT_EQ(settled.answer, c.answer);
  EXPECT_EQ(appendedTexts(harness), c.appended);
  EXPECT_TRUE(harness.runtime().liveSessionIDs().empty());
  EXPECT_EQ(harness.session->CountOf(testsupport::SessionOp::Stop), 1u);
  EXPECT_EQ(harness.session->CountOf(testsupport::SessionOp::Close), 1u);
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

INSTANTIATE_TEST_SUITE_P(Table, InterruptAnswerTest, testing::ValuesIn(kInterruptAnswers),
                         [](const auto& row) { return std::string(row.param.name); });

// The stop finds the turn over, but the agent had taken an input sent meanwhile into a
// later turn: the ended turn is committed with its answer, and the stop interrupts the
// later one, whose input it cancels.
TEST(SessionLoopTest, AStopThatFindsTheTurnOverStopsTheTurnThatFollows) {
  LoopHarness harness;
  harness.OpenSession();
  harness.session->LeaveTurnsAtStop();
  harness.Poll({claimable("i1", "input")});
  ASSERT_TRUE(harness.session->WaitForCalls(testsupport::SessionOp::Send, 1));
  harness.Settle();
  auto stopping = std::make_shared<testsupport::Gate>();
  harness.session->Script(testsupport::SessionOp::Stop,
                          Step::Block(stopping, workercore::ErrTurnAlreadyOver));
  harness.Mark();
  harness.Poll({claimable("x1", "stop")});
  ASSERT_TRUE(stopping->WaitForEntered(1));
  workercore::Result first = theAnswer();
  first.AnsweredReceipts = std::vector<std::string>{"receipt-0"};
  harness.session->Feed(first);
  stopping->Release();
  ASSERT_TRUE(harness.session->WaitForCalls(testsupport::SessionOp::Stop, 2));
  harness.session->Feed(turnEnd("stopped"));
  harness.WaitUntilLoopEnds();
  stopSettled settled = settledSince(harness);
  EXPECT_THAT(settled.calls,
              ElementsAre("exec-c0=succeeded", "report: stopped [i1]", "exec-i1=cancelled"));
  EXPECT_EQ(settled.answer, "the answer");
  EXPECT_TRUE(harness.runtime().liveSessionIDs().empty());
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// The agent says its turn was already over only as the stop grace ends, and its turn's
// end had come before: that end is taken, whatever the grace, and then the stop ends the
// session. (Taking it once chose at random between the end in hand and the grace's end;
// eight stops all come out right that way once in 256 runs.)
TEST(SessionLoopTest, ATurnEndInHandWhenTheStopGraceEndsIsStillTheTurns) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    LoopHarness harness({}, std::chrono::seconds(10), std::chrono::seconds(30),
                        std::chrono::milliseconds(100));
    harness.OpenSession();
    auto stopping = std::make_shared<testsupport::Gate>();
    harness.session->Script(testsupport::SessionOp::Stop,
                            Step::Outlast(stopping, workercore::ErrTurnAlreadyOver));
    harness.Mark();
    harness.Poll({claimable("x1", "stop")});
    ASSERT_TRUE(stopping->WaitForEntered(1));
    harness.session->Feed(theAnswer());
    stopping->Release();
    harness.WaitUntilLoopEnds();
    stopSettled settled = settledSince(harness);
    EXPECT_EQ(settled.calls, kTurnThenStop);
    EXPECT_EQ(settled.answer, "the answer");
    EXPECT_TRUE(harness.runtime().liveSessionIDs().empty());
    EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
  }
}

// The events the loop journals at a time while it waits for the agent's end of its turn.
constexpr std::size_t kJournalledAtATime = 128;

// What the agent writes after it took the stop, until it ends its turn, is the turn's
// too: the stop waits for that end, journalling what comes before it (here a chunk of
// events is journalled, and the loop waiting, before the agent writes on).
TEST(SessionLoopTest, AConfirmedStopTakesWhatTheAgentWritesUntilItEndsItsTurn) {
  LoopHarness harness;
  harness.OpenSession();
  harness.session->LeaveTurnsAtStop();
  auto stopping = std::make_shared<testsupport::Gate>();
  harness.session->Script(testsupport::SessionOp::Stop, Step::Block(stopping));
  harness.Mark();
  const std::size_t appends = harness.backend.CallsOf(BackendOp::AppendSessionEvent).size();
  harness.Poll({claimable("x1", "stop")});
  ASSERT_TRUE(stopping->WaitForEntered(1));
  for (std::size_t i = 0; i < kJournalledAtATime; ++i)
    harness.session->FeedEvent(eventOf("tool_call", std::to_string(i)));
  stopping->Release();
  ASSERT_TRUE(
      harness.backend.WaitForCalls(BackendOp::AppendSessionEvent, appends + kJournalledAtATime));
  harness.session->FeedEvent(eventOf("tool_call", "after"));
  harness.session->Feed(turnEnd("stopped", "the answer", /*evented=*/false));
  harness.WaitUntilLoopEnds();
  std::vector<std::string> want = numbered(kJournalledAtATime);
  want.insert(want.end(), {"after", "the answer"});
  EXPECT_EQ(appendedTexts(harness), want);
  auto reports = only(harness.Since(), BackendOp::Report);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].SentReport->Status, "stopped");
  EXPECT_THAT(outcomesOf(harness.Since()), ElementsAre("exec-c0=cancelled"));
  EXPECT_FALSE(harness.logs.Contains("did not end its turn"));
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// Opens a session whose agent takes a stop but leaves its turn running, and polls a
// stop: once the stop grace has passed, the loop closes the agent, and the close waits
// at `closing` for the caller to feed what the agent wrote before it.
void stopUntilTheAgentIsClosed(LoopHarness& harness,
                               const std::shared_ptr<testsupport::Gate>& closing) {
  harness.OpenSession();
  harness.session->LeaveTurnsAtStop();
  harness.session->Script(testsupport::SessionOp::Close, Step::Block(closing));
  harness.Mark();
  harness.Poll({claimable("x1", "stop")});
  ASSERT_TRUE(closing->WaitForEntered(1));
}

// An agent that takes the stop but does not end its turn within the stop grace is closed
// (which ends its process group); what its driver hands on after the close is still
// journalled, and the stop is answered.
TEST(SessionLoopTest, AConfirmedStopWhoseTurnDoesNotEndInItsGraceClosesTheAgent) {
  LoopHarness harness({}, std::chrono::seconds(10), std::chrono::seconds(30),
                      /*sessionStopGrace=*/std::chrono::milliseconds(100));
  auto closing = std::make_shared<testsupport::Gate>();
  ASSERT_NO_FATAL_FAILURE(stopUntilTheAgentIsClosed(harness, closing));
  harness.session->FeedEvent(eventOf("tool_call", "read before the close"));
  closing->Release();
  harness.WaitUntilLoopEnds();
  EXPECT_THAT(appendedTexts(harness), ElementsAre("read before the close"));
  auto reports = only(harness.Since(), BackendOp::Report);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].SentReport->Status, "stopped");
  EXPECT_THAT(outcomesOf(harness.Since()), ElementsAre("exec-c0=cancelled"));
  EXPECT_EQ(harness.session->CountOf(testsupport::SessionOp::Close), 1u);
  EXPECT_TRUE(harness.logs.Contains("did not end its turn within its stop's bound"));
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// The agent took the stop but its turn's end reaches the loop only after the stop grace,
// once it closed the agent: found among what the agent wrote before the close, that end
// still answers the interrupt. The turn is stopped, and its answer, which no event
// carried, is kept as the agent's last message after what came before it.
TEST(SessionLoopTest, ATurnEndFoundAfterTheCloseStillAnswersTheStop) {
  LoopHarness harness({}, std::chrono::seconds(10), std::chrono::seconds(30),
                      /*sessionStopGrace=*/std::chrono::milliseconds(100));
  auto closing = std::make_shared<testsupport::Gate>();
  ASSERT_NO_FATAL_FAILURE(stopUntilTheAgentIsClosed(harness, closing));
  harness.session->FeedEvent(eventOf("tool_call", "read before the close"));
  harness.session->Feed(turnEnd("idle", "the answer", /*evented=*/false));
  closing->Release();
  harness.WaitUntilLoopEnds();
  EXPECT_THAT(described(harness.Since()),
              ElementsAre("Receive", "AppendSessionEvent: tool_call read before the close",
                          "AppendSessionEvent: assistant_message the answer",
                          "Report: stopped of [c0] ", "Finish"));
  EXPECT_THAT(outcomesOf(harness.Since()), ElementsAre("exec-c0=cancelled"));
  EXPECT_EQ(harness.session->CountOf(testsupport::SessionOp::Close), 1u);
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// The agent stops reading during its turn, an input waits on it, and two stops come:
// the first cuts the input and the agent's turn ends in failure. Whether the loop
// takes that failure or a stop first (it picks at random, so the rounds see both), the
// stops are answered "stopped" and the turn and the input are cancelled.
TEST(SessionLoopTest, StopsAreAnsweredWhenTheAgentEndsBeforeTheLoopTakesThem) {
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    LoopHarness harness;
    harness.OpenSession();
    auto unread = std::make_shared<testsupport::Gate>();
    harness.session->Script(testsupport::SessionOp::Send,
                            Step::Block(unread, base::New("stdin: agent is not reading")));
    harness.Poll({claimable("i1", "input")});
    ASSERT_TRUE(unread->WaitForEntered(1));
    harness.Mark();
    harness.Poll({claimable("x1", "stop"), claimable("x2", "stop")});
    // What the agent's end does: its turn fails and the write is cut.
    workercore::Result failed = turnEnd("error");
    failed.ErrorType = "claude_transport";
    harness.session->Feed(failed);
    unread->Release();
    harness.WaitUntilLoopEnds();
    std::vector<std::string> answered;
    for (const BackendCall& call : only(harness.Since(), BackendOp::Report))
      answered.push_back(call.SentReport->Status + ":" + call.SentReport->CommandID);
    EXPECT_THAT(answered, ElementsAre("stopped:c0", "stopped:"));
    EXPECT_THAT(outcomesOf(harness.Since()),
                testing::UnorderedElementsAre("exec-c0=cancelled", "exec-i1=cancelled"));
    EXPECT_TRUE(harness.runtime().liveSessionIDs().empty());
    EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
  }
}

// The agent stops reading during its turn and an input waits on it; as many inputs as
// the control queue holds, or one more, come behind it, then a stop. The poll waits for
// room no longer than its bound: the input that finds none in time is answered "failed"
// with nothing of it sent, and the stop waits for no room at all. As claude does, the
// agent's stop fails its turn and then the input's write is cut: the stop is answered
// for the turn's command, the turn and every queued input are cancelled, each input is
// answered once, and the poll and another session go on.
TEST(SessionLoopTest, MoreInputsThanTheQueueHoldsHoldNeitherThePollNorTheStop) {
  struct queueCase {
    const char* name;
    std::size_t queued;  // Inputs behind the one the agent does not read.
  };
  constexpr std::size_t kFull = activeSession::kControlCapacity;
  for (const queueCase& c : {queueCase{"ExactlyFull", kFull}, queueCase{"OneTooMany", kFull + 1}}) {
    SCOPED_TRACE(c.name);
    LoopHarness harness({}, std::chrono::seconds(10), std::chrono::seconds(30),
                        std::chrono::seconds(30), std::chrono::milliseconds(50));
    harness.OpenSession();
    harness.Poll({claimable("d0", "start", "s2")});
    std::shared_ptr<FakeSession> other = harness.agents.WaitForSession(2);
    ASSERT_TRUE(other);
    auto unread = std::make_shared<testsupport::Gate>();
    harness.session->Script(testsupport::SessionOp::Send,
                            Step::Block(unread, base::New("stdin: agent is not reading")));
    auto refused = std::make_shared<testsupport::Gate>();
    harness.session->Script(testsupport::SessionOp::Stop,
                            Step::Block(refused, base::New("agent is not reading its input")));
    harness.Poll({claimable("i0", "input")});
    ASSERT_TRUE(unread->WaitForEntered(1));
    harness.Mark();
    std::vector<workercore::Command> polled;
    std::vector<std::string> wantOutcomes = {"exec-c0=cancelled", "exec-i0=cancelled"};
    std::vector<std::string> wantReports = {"stopped:c0:"};
    for (std::size_t i = 1; i <= c.queued; ++i) {
      const std::string id = "i" + std::to_string(i);
      polled.push_back(claimable(id, "input"));
      wantOutcomes.push_back("exec-" + id + (i <= kFull ? "=cancelled" : "=failed"));
      if (i > kFull) wantReports.push_back(":" + id + ":agent_input_failed");
    }
    polled.push_back(claimable("x1", "stop"));
    harness.PollInBackground(polled);
    // The stop reaches the agent while the loop is still held by the unread input.
    ASSERT_TRUE(refused->WaitForEntered(1));
    workercore::Result failed = turnEnd("error");
    failed.ErrorType = "claude_transport";
    harness.session->Feed(failed);
    refused->Release();
    unread->Release();
    harness.WaitUntilLoopEnds();
    harness.WaitForLastPass();
    std::vector<std::string> answered;
    for (const BackendCall& call : only(harness.Since(), BackendOp::Report))
      answered.push_back(call.SentReport->Status + ":" + call.SentReport->CommandID + ":" +
                         call.SentReport->ErrorType);
    EXPECT_THAT(answered, testing::UnorderedElementsAreArray(wantReports));
    EXPECT_THAT(outcomesOf(harness.Since()), testing::UnorderedElementsAreArray(wantOutcomes));
    EXPECT_EQ(harness.session->CountOf(testsupport::SessionOp::Send), 1u);
    harness.Poll({claimable("d1", "input", "s2")});
    EXPECT_TRUE(other->WaitForCalls(testsupport::SessionOp::Send, 1));
    EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
  }
}

// A stop queued while the loop is busy, and an update interruption beside it: whichever
// the loop takes first (at random, so the rounds see both), the stop is answered.
TEST(SessionLoopTest, AStopBesideAnUpdateInterruptionIsAnswered) {
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    LoopHarness harness;
    harness.OpenSession();
    auto busy = std::make_shared<testsupport::Gate>();
    harness.backend.Script(BackendOp::AppendSessionEvent, Step::Block(busy));
    harness.session->FeedEvent(eventOf("tool_call"));
    ASSERT_TRUE(busy->WaitForEntered(1));
    harness.Mark();
    harness.Poll({claimable("x1", "stop")});
    ASSERT_TRUE(harness.runtime().updateGate().close("transition-1"));
    auto reply = base::MakeChan<base::Error>(1);
    ASSERT_FALSE(harness.record->updateInterrupt->TrySend(
        {.transitionID = "transition-1", .ctx = base::Context::Background(), .done = reply}));
    busy->Release();
    harness.WaitUntilLoopEnds();
    std::vector<std::string> answered;
    for (const BackendCall& call : only(harness.Since(), BackendOp::Report))
      answered.push_back(call.SentReport->Status);
    EXPECT_THAT(answered, ElementsAre("stopped"));
    EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
  }
}

// An input taken from the queue before a stop, but not yet handed to the agent when the
// stop arrives, is not sent at all: an agent that no longer reads would hold its write,
// and no stop would come to cut it.
TEST(SessionLoopTest, AnInputBehindAStopIsNotSent) {
  LoopHarness harness;
  harness.OpenSession();
  harness.session->Feed(turnEnd("idle"));
  harness.Settle();
  // The input's attachment is the step before its Send: the stop arrives meanwhile.
  auto download = std::make_shared<testsupport::Gate>();
  harness.backend.Script(BackendOp::DownloadAttachment, Step::Block(download));
  workercore::Command input = claimable("i1", "input");
  input.Attachments = {{.FileID = "f1", .Name = "a.txt", .Mime = "text/plain", .Size = 3}};
  harness.Poll({input});
  ASSERT_TRUE(download->WaitForEntered(1));
  harness.Mark();
  harness.Poll({claimable("x1", "stop")});
  download->Release();
  harness.WaitUntilLoopEnds();
  EXPECT_EQ(harness.session->CountOf(testsupport::SessionOp::Send), 0u);
  auto reports = only(harness.Since(), BackendOp::Report);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].SentReport->Status, "stopped");
  EXPECT_THAT(outcomesOf(harness.Since()), ElementsAre("exec-i1=cancelled"));
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// Every event is already queued when the stop arrives: only a loop that does not
// prefer its results serves the stop before it has worked through all of them.
// The stop reaches a flooding agent while its results are still being read, and
// nothing the agent emitted before it is lost: what the loop already holds is
// journalled, in order, before the session closes.
TEST(SessionLoopTest, FloodingAgentStillGetsItsStopAndItsUpdateInterruption) {
  constexpr std::size_t kFlood = 2000;
  for (bool update : {false, true}) {
    SCOPED_TRACE(update ? "update interruption" : "stop");
    LoopHarness harness;
    harness.OpenSession();
    auto stopping = std::make_shared<testsupport::Gate>();
    harness.session->Script(testsupport::SessionOp::Stop, Step::Block(stopping));
    for (std::size_t i = 0; i < kFlood; ++i)
      harness.session->Feed(event("tool_call", std::to_string(i)));
    std::future<base::Error> interrupted;
    if (update) {
      ASSERT_TRUE(harness.runtime().updateGate().close("transition-1"));
      interrupted = std::async(std::launch::async,
                               [&harness] { return harness.InterruptForUpdate("transition-1"); });
    } else {
      harness.Poll({claimable("x1", "stop")});
    }
    ASSERT_TRUE(stopping->WaitForEntered(1));
    EXPECT_LT(only(harness.Since(), BackendOp::AppendSessionEvent).size(), kFlood);
    stopping->Release();
    if (update) {
      EXPECT_FALSE(interrupted.get());
      EXPECT_THAT(recoveredOf(harness.Since()), ElementsAre("exec-c0"));
    }
    harness.WaitUntilLoopEnds();
    EXPECT_EQ(appendedTexts(harness), numbered(kFlood));
    EXPECT_TRUE(harness.runtime().liveSessionIDs().empty());
    EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
  }
}

// The agent does not take the stop within its grace, so its session is closed, and the
// driver never ends its results (a broken one). Every result it had already handed on
// is journalled, in order, however long journalling them takes: the take's bound limits
// only the wait for more. (Journalling once took them under that bound, and a loaded
// machine that spent it lost the rest.)
TEST(SessionLoopTest, AClosedSessionsHeldResultsAreAllJournalledWhateverTheirTakeLasts) {
  constexpr std::size_t kHeld = 300;
  LoopHarness harness({}, std::chrono::seconds(10), std::chrono::seconds(30),
                      /*sessionStopGrace=*/std::chrono::milliseconds(100));
  harness.OpenSession();
  auto stopping = std::make_shared<testsupport::Gate>();
  harness.session->Script(testsupport::SessionOp::Stop, Step::Block(stopping));
  // The close, past the stop's grace, ends the driver's results: it waits until they
  // are all there.
  auto closing = std::make_shared<testsupport::Gate>();
  harness.session->Script(testsupport::SessionOp::Close, Step::Block(closing));
  harness.Mark();
  harness.Poll({claimable("x1", "stop")});
  ASSERT_TRUE(stopping->WaitForEntered(1));
  for (std::size_t i = 0; i < kHeld; ++i)
    harness.session->Feed(event("tool_call", std::to_string(i)));
  closing->Release();
  // The first of them is journalled only after the take's bound (2 s from a closed
  // session) has surely passed.
  auto journalling = std::make_shared<testsupport::Gate>();
  harness.backend.Script(BackendOp::AppendSessionEvent, Step::Block(journalling));
  ASSERT_TRUE(journalling->WaitForEntered(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  journalling->Release();
  harness.WaitUntilLoopEnds();
  EXPECT_EQ(appendedTexts(harness), numbered(kHeld));
  stopping->Release();
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// What the driver has ready when the loop takes an event goes with it in one append
// (so one journal save), in order and up to a group's bound of 128; the turn's end
// behind them is handled after them all.
TEST(SessionLoopTest, ReadyEventsGoInFewAppendsInOrderBeforeTheTurnsEnd) {
  constexpr std::size_t kReady = 300;
  LoopHarness harness;
  harness.OpenSession();
  harness.Mark();
  auto held = std::make_shared<testsupport::Gate>();
  harness.backend.Script(BackendOp::AppendSessionEvent, Step::Block(held));
  for (std::size_t i = 0; i < kReady; ++i)
    harness.session->Feed(event("tool_call", std::to_string(i)));
  harness.session->Feed(turnEnd("idle"));
  ASSERT_TRUE(held->WaitForEntered(1));
  held->Release();
  harness.Settle();
  std::vector<std::string> seen;
  for (const BackendCall& call : harness.Since())
    seen.push_back(call.Event ? call.Event->Text : std::string(testsupport::OpName(call.Op)));
  std::vector<std::string> want;
  for (std::size_t i = 0; i < kReady; ++i) want.push_back(std::to_string(i));
  want.emplace_back("CommitTerminal");
  EXPECT_THAT(seen, ElementsAreArray(want));
  // The first group may hold only what was ready when the loop took the first event;
  // everything else was ready once it was appended.
  std::vector<std::size_t> groups = harness.backend.EventGroups();
  ASSERT_FALSE(groups.empty());
  groups.pop_back();  // Settle's marker.
  EXPECT_LE(groups.size(), 1 + (kReady + 127) / 128);
  for (std::size_t size : groups) EXPECT_LE(size, 128u);
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// An append waits while the session's queue holds more unsent events than it may,
// which a backend that does not answer prolongs for ever: the session's stop ends
// that wait, and the stop is answered.
TEST(SessionLoopTest, AStopEndsTheLoopsWaitForRoomInTheEventQueue) {
  LoopHarness harness;
  harness.OpenSession(/*prewarm=*/true);
  harness.Mark();
  auto noRoom = std::make_shared<testsupport::Gate>();
  harness.backend.Script(BackendOp::AppendSessionEvent, Step::Block(noRoom));
  harness.session->Feed(event("tool_call", "held"));
  ASSERT_TRUE(noRoom->WaitForEntered(1));
  harness.Poll({claimable("x1", "stop")});
  harness.WaitUntilLoopEnds();
  auto sent = only(harness.Since(), BackendOp::Report);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].SentReport->Status, "stopped");
  noRoom->Release();
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

TEST(SessionLoopTest, UpdateStopForAnotherTransitionIsRefusedAndTheLoopGoesOn) {
  LoopHarness harness;
  harness.OpenSession();
  ASSERT_TRUE(harness.runtime().updateGate().close("transition-1"));
  EXPECT_EQ(harness.InterruptForUpdate("transition-2").message(),
            "update interruption does not match the closed runtime gate");
  harness.session->Feed(turnEnd("idle"));
  harness.Settle();
  EXPECT_EQ(only(harness.Since(), BackendOp::CommitTerminal).size(), 1u);
  EXPECT_EQ(harness.session->CountOf(testsupport::SessionOp::Stop), 0u);
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

TEST(SessionLoopTest, UnconfirmedPublicationAfterTheUpdateStopEndsTheLoopWithoutSettlingTwice) {
  LoopHarness harness;
  harness.OpenSession();
  harness.backend.ScriptAlways(BackendOp::PromoteTerminalEvents, Step::Fail(base::New("down")));
  harness.session->Feed(event("assistant_message", "a"));
  harness.Settle();  // The marker cannot publish the message either.
  ASSERT_TRUE(harness.runtime().updateGate().close("transition-1"));
  EXPECT_EQ(harness.InterruptForUpdate("transition-1").message(),
            "staged terminal publication is not confirmed");
  harness.WaitUntilLoopEnds();
  EXPECT_THAT(recoveredOf(harness.Since()), ElementsAre("exec-c0"));
  EXPECT_TRUE(only(harness.Since(), BackendOp::CommitTerminal).empty());
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// An update stop journals what the agent writes until it ends its turn. An agent that
// does not end it within the interruption's bound is closed, and the stop answers a
// failure: the journal may lack what the agent still wrote, so the interruption is not
// ready. Either way the interrupted start is left to recovery.
TEST(SessionLoopTest, AnUpdateStopWaitsForTheAgentToEndItsTurn) {
  for (bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "the agent ends its turn" : "the agent does not");
    LoopHarness harness;
    harness.OpenSession();
    harness.session->LeaveTurnsAtStop();
    ASSERT_TRUE(harness.runtime().updateGate().close("transition-1"));
    harness.Mark();
    const std::size_t appends = harness.backend.CallsOf(BackendOp::AppendSessionEvent).size();
    auto [ctx, cancel] = base::Scoped(base::WithTimeout(
        base::Context::Background(), ends ? std::chrono::milliseconds(std::chrono::minutes(1))
                                          : std::chrono::milliseconds(200)));
    auto answer = std::async(std::launch::async,
                             [&] { return harness.InterruptForUpdate("transition-1", ctx); });
    ASSERT_TRUE(harness.session->WaitForCalls(testsupport::SessionOp::Stop, 1));
    if (ends) {
      for (std::size_t i = 0; i < kJournalledAtATime; ++i)
        harness.session->FeedEvent(eventOf("tool_call", std::to_string(i)));
      ASSERT_TRUE(harness.backend.WaitForCalls(BackendOp::AppendSessionEvent,
                                               appends + kJournalledAtATime));
      harness.session->FeedEvent(eventOf("tool_call", "after"));
      harness.session->Feed(turnEnd("stopped"));
    }
    const base::Error err = answer.get();
    harness.WaitUntilLoopEnds();
    if (ends) {
      EXPECT_FALSE(err) << err.message();
      std::vector<std::string> want = numbered(kJournalledAtATime);
      want.emplace_back("after");
      EXPECT_EQ(appendedTexts(harness), want);
    } else {
      EXPECT_EQ(err.message(), "native Session did not end its turn within the update stop");
    }
    EXPECT_EQ(harness.session->CountOf(testsupport::SessionOp::Close), 1u);
    EXPECT_THAT(recoveredOf(harness.Since()), ElementsAre("exec-c0"));
    EXPECT_TRUE(harness.runtime().liveSessionIDs().empty());
    EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
  }
}

// A plain input begun while a boundary input runs joins its turn with its own
// executions: the boundary's receipts stay one per boundary input.
TEST(SessionLoopTest, PlainInputJoiningABoundaryTurnIsSettledWithIt) {
  LoopHarness harness;
  harness.OpenSessionAfterATurn();
  harness.Poll({boundaryInput("b1", "bd", 1), boundaryInput("b2", "bd", 2)});
  ASSERT_TRUE(harness.backend.WaitForCalls(BackendOp::CommitBoundary, 1));
  harness.Poll({claimable("i1", "input")});
  ASSERT_TRUE(harness.session->WaitForCalls(testsupport::SessionOp::Send, 2));
  harness.session->Feed(turnEnd("idle"));
  ASSERT_TRUE(harness.backend.WaitForCalls(BackendOp::CommitBoundary, 2));
  harness.session->Feed(turnEnd("stopped"));
  harness.WaitUntilLoopEnds();
  EXPECT_THAT(outcomesOf(harness.Since()),
              ElementsAre("exec-i1=succeeded", "exec-b1=succeeded", "exec-b2=cancelled"));
  auto finishes = only(harness.Since(), BackendOp::FinishBoundary);
  ASSERT_EQ(finishes.size(), 2u);
  EXPECT_EQ(finishes[1].Receipts.at(0).ID, "receipt-3");  // b2 was the third Send.
  std::vector<std::string> sent;
  for (const testsupport::SessionCall& call : harness.session->Calls())
    if (call.Op == testsupport::SessionOp::Send) sent.push_back(call.CommandID);
  EXPECT_THAT(sent, ElementsAre("b1", "i1", "b2"));
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

// The backend offers a boundary's inputs on every poll until they are claimed, so a
// copy polled before the claim may reach the session while the boundary is prepared,
// while its input's turn runs, or once that turn ended.
enum class copyArrives { WhilePrepared, WhileItsTurnRuns, AfterItsTurnEnded };

struct OfferedAgainCase {
  const char* name;
  copyArrives when;
};

const OfferedAgainCase kOfferedAgainCases[] = {
    {"WhilePrepared", copyArrives::WhilePrepared},
    {"WhileItsTurnRuns", copyArrives::WhileItsTurnRuns},
    {"AfterItsTurnEnded", copyArrives::AfterItsTurnEnded},
};

class BoundaryOfferedAgainTest : public testing::TestWithParam<OfferedAgainCase> {};

TEST_P(BoundaryOfferedAgainTest, IsDroppedWithoutAReport) {
  const copyArrives when = GetParam().when;
  LoopHarness harness;
  harness.OpenSessionAfterATurn();
  const workercore::Command input = boundaryInput("b1", "bd", 1);
  // Prepared again, the boundary would have no inputs left: they were accepted.
  harness.backend.QueueBoundaryPreparation({.InputsAccepted = false, .Commands = {input}});
  harness.backend.QueueBoundaryPreparation({.InputsAccepted = true, .Commands = {}});
  auto preparing = std::make_shared<testsupport::Gate>();
  if (when == copyArrives::WhilePrepared)
    harness.backend.Script(BackendOp::PrepareBoundary, Step::Block(preparing));
  harness.Mark();
  harness.Poll({input});
  if (when == copyArrives::WhilePrepared) {
    ASSERT_TRUE(preparing->WaitForEntered(1));
    harness.Poll({input});
    preparing->Release();
  }
  ASSERT_TRUE(harness.backend.WaitForCalls(BackendOp::CommitBoundary, 1));
  if (when == copyArrives::WhileItsTurnRuns) harness.Poll({input});
  harness.session->Feed(turnEnd("idle"));
  ASSERT_TRUE(harness.backend.WaitForCalls(BackendOp::FinishBoundary, 1));
  if (when == copyArrives::AfterItsTurnEnded) harness.Poll({input});
  // An input queued behind the copy: once it reached the agent, the copy was handled.
  harness.Poll({claimable("i1", "input")});
  ASSERT_TRUE(harness.session->WaitForCalls(testsupport::SessionOp::Send, 2));
  harness.session->Feed(turnEnd("idle"));
  harness.Settle();
  EXPECT_EQ(only(harness.Since(), BackendOp::PrepareBoundary).size(), 1u);
  EXPECT_EQ(only(harness.Since(), BackendOp::Receive).size(), 2u);  // b1's, then i1's.
  EXPECT_THAT(errorTypesOf(harness.Since()), ElementsAre());
  EXPECT_THAT(outcomesOf(harness.Since()), ElementsAre("exec-b1=succeeded"));
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

INSTANTIATE_TEST_SUITE_P(Table, BoundaryOfferedAgainTest, testing::ValuesIn(kOfferedAgainCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A boundary this session never claimed, whose inputs were accepted elsewhere, has none
// left to deliver: it fails as accepted already, not as a preparation without inputs.
TEST(SessionLoopTest, ABoundaryAcceptedElsewhereFailsAsAcceptedAlready) {
  LoopHarness harness;
  harness.OpenSessionAfterATurn();
  harness.backend.QueueBoundaryPreparation({.InputsAccepted = true, .Commands = {}});
  harness.Mark();
  const std::size_t reports = harness.backend.CallsOf(BackendOp::Report).size();
  harness.Poll({boundaryInput("b1", "bd", 1)});
  ASSERT_TRUE(harness.backend.WaitForCalls(BackendOp::Report, reports + 1));
  EXPECT_THAT(errorTypesOf(harness.Since()), ElementsAre("boundary_delivery_already_accepted"));
  EXPECT_EQ(only(harness.Since(), BackendOp::Receive).size(), 0u);
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

TEST(SessionLoopTest, DestroyingTheRuntimeIsBoundedByItsGrace) {
  testsupport::FullFakeBackend backend;
  testsupport::FakeAgentFactory agents;
  testsupport::TempDir dir;
  auto forever = std::make_shared<testsupport::Gate>();  // Never released.
  for (BackendOp op : {BackendOp::CommitTerminal, BackendOp::Finish})
    backend.ScriptAlways(op, Step::Block(forever));
  constexpr auto kGrace = std::chrono::milliseconds(100);
  auto runtime = New({.Root = dir.path().string()}, backend, agents,
                     {.TemporaryDirectory = dir.path().string(), .LoopShutdownGrace = kGrace});
  backend.QueuePoll({claimable("c0", "start")});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread runner([&, ctx = ctx] { (void)runtime->Run(ctx); });
  auto session = agents.WaitForSession(1);
  ASSERT_TRUE(session);
  session->EndTurn("idle");
  ASSERT_TRUE(forever->WaitForEntered(1));  // The loop is stuck in its commit.
  cancel();
  runner.join();
  const auto started = std::chrono::steady_clock::now();
  runtime.reset();  // Joins every thread.
  // A generous margin: what matters is that it returns at all, not how fast.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kGrace + std::chrono::seconds(10));
  EXPECT_EQ(backend.CallsOf(BackendOp::CommitTerminal).size(), 1u);
}

// A session whose loop cannot start, for want of a thread under a real limit on the
// process's tasks, ends at once: its agent is stopped and closed, it leaves the
// registry and the backend settles its execution; the runtime goes on polling.
TEST(SessionLoopStartTest, ASessionWithoutALoopEndsAndItsExecutionIsSettled) {
  // The process-wide timer thread must exist before the limit, which would count it.
  (void)base::WithTimeout(base::Context::Background(), std::chrono::hours(1));
  // The plain backend, so that Run starts no account-authentication watcher.
  RuntimeHarness<testsupport::FakeBackend> harness;
  harness.backend.QueuePoll({claimable("c1", "start")});
  auto limit = testsupport::ThreadPidsLimit::Enter(2);  // This thread and Run's.
  if (!limit) GTEST_SKIP() << "no pids limit on this machine: " << limit.error().message();
  harness.Start();
  harness.WaitForPass(1);
  EXPECT_THAT(recoveredOf(harness.backend.Calls()), ElementsAre("exec-c1"));
  ASSERT_EQ(harness.agents.Sessions().size(), 1u);
  std::shared_ptr<FakeSession> session = harness.agents.Sessions()[0];
  EXPECT_EQ(session->CountOf(testsupport::SessionOp::Stop), 1u);
  EXPECT_EQ(session->CountOf(testsupport::SessionOp::Close), 1u);
  EXPECT_TRUE(harness.runtime().liveSessionIDs().empty());
  EXPECT_TRUE(harness.logs.Contains(
      "quorbel-worker: session loop not started session=s1: start thread: resource temporarily "
      "unavailable"));
  harness.NextPass(2);
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

}  // namespace
}  // namespace workerapp
