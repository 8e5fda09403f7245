// Reopening an agent for boundary inputs of a session without a live one, against the
// recording fake backend and agent factory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "workerapp/runtime_harness.h"
#include "workercore/errors.h"

namespace workerapp {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testsupport::BackendCall;
using testsupport::BackendOp;
using testsupport::Step;
using namespace testing_support;

// An input of boundary "bd" at position seq whose ResumeID lets the runtime reopen an agent when
// the session has no live one; the resumed test below checks that this ID reaches both the
// boundary preparation and the agent's turn.
workercore::Command resumable(std::string id, std::int64_t seq) {
  workercore::Command made = claimable(std::move(id), "input");
  made.BoundaryID = "bd";
  made.InputSeq = seq;
  made.ResumeID = "native-7";
  return made;
}

// Lists, in call order, each execution the backend settled: "id=outcome" for a Finish and
// "id=unknown" for a RecoverUnknown; calls that name no execution are skipped.
std::vector<std::string> settled(const testsupport::FakeBackend& backend) {
  std::vector<std::string> seen;
  for (const BackendCall& call : backend.Calls()) {
    if (!call.Execution) continue;
    if (call.Op == BackendOp::Finish) seen.push_back(call.Execution->ID + "=" + call.Outcome);
    if (call.Op == BackendOp::RecoverUnknown) seen.push_back(call.Execution->ID + "=unknown");
  }
  return seen;
}

// Collects the error types of reports that carry one, in the order they were sent, so that each
// case can expect exactly its failure reports.
std::vector<std::string> errorTypes(const testsupport::FakeBackend& backend) {
  std::vector<std::string> seen;
  for (const BackendCall& call : backend.CallsOf(BackendOp::Report))
    if (!call.SentReport->ErrorType.empty()) seen.push_back(call.SentReport->ErrorType);
  return seen;
}

// wantOpened counts the agent sessions the factory made, and wantLive says whether the runtime
// still holds a live session after the first pass.
TEST(BoundaryResumptionTest, Matrix) {
  enum class fault { None, InputsAccepted, AwaitingDelivery, SetupRejected, OpenFails, NoReceipt };
  struct Case {
    const char* name;
    fault what;
    std::vector<std::string> wantSettled;
    std::vector<std::string> wantErrors;
    std::size_t wantOpened;
    bool wantLive;
  };
  const Case cases[] = {
      {"Resumed", fault::None, {}, {}, 1, true},
      {"InputsAlreadyAccepted",
       fault::InputsAccepted,
       {"exec-b1=unknown", "exec-b2=unknown"},
       {"boundary_delivery_recovery_required"},
       0,
       false},
      {"InputsAwaitingDelivery", fault::AwaitingDelivery, {}, {}, 0, false},
      {"SetupRejectedWhileTheGateIsOpen",
       fault::SetupRejected,
       {"exec-b1=failed", "exec-b2=failed"},
       {"agent_start_failed"},
       0,
       false},
      {"OpenFails",
       fault::OpenFails,
       {"exec-b1=unknown", "exec-b2=unknown"},
       {"agent_start_failed"},
       0,
       false},
      {"NoInitialReceipt",
       fault::NoReceipt,
       {"exec-b1=unknown", "exec-b2=unknown"},
       {"native_receipt_unavailable"},
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeHarness<> harness;
    // Every case except NoReceipt gives the opened agent an initial receipt; without one the agent
    // is opened, then closed without a stop, and both inputs go to recovery as unknown.
    if (c.what != fault::NoReceipt)
      harness.agents.SetInitialReceipt(workercore::NativeReceipt{"r0"});
    // Preparation answers that the inputs were already accepted and leaves no commands, so no
    // agent is opened and both executions are recovered.
    if (c.what == fault::InputsAccepted)
      harness.backend.QueueBoundaryPreparation({.InputsAccepted = true, .Commands = {}});
    // The receive step fails as awaiting delivery: nothing is settled or reported, and no agent is
    // opened.
    if (c.what == fault::AwaitingDelivery)
      harness.backend.Script(BackendOp::Receive,
                             Step::Fail(workercore::ErrBoundaryInputsAwaitingDelivery));
    // The rejection is wrapped in a further message, yet the case expects both executions failed
    // and not unknown, unlike the plain open failure below.
    if (c.what == fault::SetupRejected)
      harness.agents.Script(
          Step::Fail(base::Errorf("guard: %w", workercore::ErrAgentSetupRejected)));
    if (c.what == fault::OpenFails) harness.agents.Script(Step::Fail(base::New("exited")));
    // The inputs are polled out of order (b2 before b1).
    harness.backend.QueuePoll({resumable("b2", 2), resumable("b1", 1)});
    harness.Start();
    harness.WaitForPass(1);
    EXPECT_THAT(settled(harness.backend), ElementsAreArray(c.wantSettled));
    EXPECT_THAT(errorTypes(harness.backend), ElementsAreArray(c.wantErrors));
    EXPECT_EQ(harness.agents.Sessions().size(), c.wantOpened);
    EXPECT_EQ(harness.runtime().liveSessionIDs().empty(), !c.wantLive);
    if (c.what == fault::NoReceipt) {
      auto session = harness.agents.Sessions().at(0);
      EXPECT_EQ(session->CountOf(testsupport::SessionOp::Stop), 0u);
      EXPECT_EQ(session->CountOf(testsupport::SessionOp::Close), 1u);
    }
    // Stopping the harness cancels Run, so its error is ErrCanceled in every case.
    EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
  }
}

TEST(BoundaryResumptionTest, ResumedSessionDeliversTheRestAsTurnsEnd) {
  RuntimeHarness<> harness;
  harness.agents.SetInitialReceipt(workercore::NativeReceipt{"r0"});
  harness.backend.QueuePoll({resumable("b1", 1), resumable("b2", 2), resumable("b3", 3)});
  harness.Start();
  harness.WaitForPass(1);
  auto prepared = harness.backend.CallsOf(BackendOp::PrepareBoundary).at(0);
  EXPECT_EQ(prepared.TurnResult->NativeSessionID, "native-7");
  EXPECT_EQ(harness.agents.Turns().at(0).ResumeID, "native-7");
  auto session = harness.agents.Sessions().at(0);
  // Each round waits for the turn-th commit before it ends a turn, so the next input is committed
  // only once the turn before has ended.
  for (std::size_t turn = 1; turn <= 3; ++turn) {
    ASSERT_TRUE(harness.backend.WaitForCalls(BackendOp::CommitBoundary, turn));
    session->EndTurn("idle");
  }
  ASSERT_TRUE(harness.backend.WaitForCalls(BackendOp::FinishBoundary, 3));
  auto commits = harness.backend.CallsOf(BackendOp::CommitBoundary);
  // The first commit carries the agent's initial receipt; the second carries the one the fake
  // agent gave for the first input.
  EXPECT_EQ(commits[0].Receipts.at(0).ID, "r0");
  EXPECT_EQ(commits[1].Receipts.at(0).ID, "receipt-1");
  EXPECT_EQ(commits[2].Commands.at(0).ID, "b3");
  std::vector<std::string> running;
  for (const BackendCall& call : harness.backend.CallsOf(BackendOp::Report))
    if (call.SentReport->Status == "running") running.push_back(call.SentReport->CommandID);
  EXPECT_THAT(running, ElementsAre("b1", "b2", "b3"));
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

}  // namespace
}  // namespace workerapp
