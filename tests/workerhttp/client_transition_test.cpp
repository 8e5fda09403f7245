// The lifecycle of one execution against the fake backend: for each transition step
// a table of failures and the journal entry and requests they leave, with and
// without a journal file; and the write-ahead order seen from the backend's side.
#include <map>
#include <mutex>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "workerhttp/execution_test_support.h"

namespace {

using workerhttp::testing_support::executionCommand;
using workerhttp::testing_support::ExecutionFixture;
using workerhttp::testing_support::kWorkerID;

enum class Step { Claim, NativeStarted, Finish, RecoverUnknown };

struct StepFailure {
  const char* name;
  // The fault for the step's request; revision is the execution's before the step.
  fakebackend::Fault (*fault)(std::int64_t revision);
};

fakebackend::Fault transportDrop(std::int64_t) {
  fakebackend::Fault fault;
  fault.Kind = fakebackend::FaultKind::Drop;
  return fault;
}
fakebackend::Fault serverError(std::int64_t) { return fakebackend::StatusFault(500, "", "down"); }
fakebackend::Fault conflict(std::int64_t) { return fakebackend::StatusFault(409, "", "conflict"); }
fakebackend::Fault equalRevision(std::int64_t revision) {
  fakebackend::Fault fault;
  fault.Status = 200;
  fault.Body = nlohmann::json{{"id", "e1"}, {"revision", revision}, {"phase", "x"}}.dump();
  return fault;
}
fakebackend::Fault preclaimRejected(std::int64_t) {
  return fakebackend::StatusFault(422, "session_execution_preclaim_rejected", "refused");
}
fakebackend::Fault capacityExceeded(std::int64_t) {
  return fakebackend::StatusFault(409, "cohort_capacity_exceeded", "full");
}

constexpr StepFailure kFailures[] = {
    {"Transport", transportDrop},
    {"Status500", serverError},
    {"Status409", conflict},
    {"EqualRevision", equalRevision},
    {"PreclaimRejected", preclaimRejected},
    {"CapacityExceeded", capacityExceeded},
};

struct StepCase {
  const char* name;
  Step step;
  std::vector<const char*> failures;       // Names from kFailures sharing this outcome.
  const char* wantState;                   // Saved state of "c1" afterwards ("" none).
  std::vector<std::string> wantFollowing;  // Requests after the failed one.
  std::int64_t wantBacklog;                // The gate's recovery backlog afterwards.
};

constexpr char kReconcileRequest[] = "POST /worker/session-executions/e1/reconcile-claim-unknown";

const StepCase kStepCases[] = {
    {"ClaimUnknown",
     Step::Claim,
     {"Transport", "Status500", "Status409", "EqualRevision"},
     "recovery_required",
     {kReconcileRequest},
     1},
    {"ClaimRefused",
     Step::Claim,
     {"PreclaimRejected", "CapacityExceeded"},
     "",
     {"POST /worker/commands/c1/receipt"},
     0},
    {"NativeStartFailed",
     Step::NativeStarted,
     {"Transport", "Status500", "Status409", "EqualRevision", "PreclaimRejected",
      "CapacityExceeded"},
     "recovery_required",
     {kReconcileRequest},
     1},
    {"FinishFailed",
     Step::Finish,
     {"Transport", "Status500", "Status409", "EqualRevision", "PreclaimRejected",
      "CapacityExceeded"},
     "terminal_pending",
     {},
     0},
    {"ReconcileFailed",
     Step::RecoverUnknown,
     {"Transport", "Status500", "Status409", "EqualRevision", "PreclaimRejected",
      "CapacityExceeded"},
     "running",
     {},
     1},
};

std::string stepPath(Step step) {
  switch (step) {
    case Step::Claim:
      return "/worker/session-executions/e1/claim";
    case Step::NativeStarted:
      return "/worker/session-executions/e1/native-started";
    case Step::Finish:
      return "/worker/session-executions/e1/succeeded";
    case Step::RecoverUnknown:
      return "/worker/session-executions/e1/reconcile-claim-unknown";
  }
  return "";
}

class TransitionFailureTest : public ExecutionFixture,
                              public ::testing::WithParamInterface<std::tuple<StepCase, bool>> {
 protected:
  // Runs the lifecycle up to `step`, whose request meets `fault`; returns the
  // step's failure.
  base::Error runUntil(workerhttp::Client& client, Step step, const StepFailure& failure) {
    // The revision each fault sees is the execution's before the failing step: it starts at 1, the
    // value `executions().Put` gives e1, and is refreshed from the handle after each step that
    // succeeds.
    std::int64_t revision = 1;
    // Arms the fault only when `now` is the step under test, so every earlier request reaches the
    // fake unchanged and only the chosen step's request meets the failure.
    auto arm = [&](Step now) {
      if (now == step) failNext(stepPath(step), failure.fault(revision));
    };
    arm(Step::Claim);
    auto handles = client.Receive(ctx_, kWorkerID, {executionCommand("c1", "e1", 1)});
    if (step == Step::Claim) return handles ? base::New("claim succeeded") : handles.error();
    EXPECT_TRUE(handles) << handles.error().message();
    workercore::ExecutionHandle execution = handles->at(0);
    revision = execution->Revision;
    arm(Step::NativeStarted);
    // NativeStarted is reached only after a successful claim, so a failure here leaves a claimed
    // execution whose native start the backend never acknowledged.
    base::Error err = client.NativeStarted(ctx_, execution);
    if (step == Step::NativeStarted) return err;
    EXPECT_FALSE(err) << err.message();
    // EqualRevision answers 200 with this same revision. In the successful lifecycle claim takes
    // e1 from 1 to 2 and native-started from 2 to 3, so after a native-start fault that replies
    // with revision 2 the acknowledgement has not advanced the revision.
    revision = execution->Revision;
    arm(Step::Finish);
    // Both calls are made, but `arm` installs a fault only for the one equal to `step`, so only
    // the request being tested fails.
    arm(Step::RecoverUnknown);
    if (step == Step::Finish) return client.Finish(ctx_, execution, "succeeded");
    // RecoverUnknown is called on a running execution here, so its failure is measured against the
    // state NativeStarted left.
    return client.RecoverUnknown(ctx_, execution);
  }
};

TEST_P(TransitionFailureTest, LeavesTheEntryAndFollowUp) {
  // Each row runs twice through the Combine below, once with a journal file and once without.
  const auto& [c, journaled] = GetParam();
  for (const char* name : c.failures) {
    SCOPED_TRACE(name);
    const StepFailure* failure = nullptr;
    for (const StepFailure& candidate : kFailures)
      if (std::string(candidate.name) == name) failure = &candidate;
    ASSERT_NE(failure, nullptr);
    // A fresh backend and state folder for every failure.
    TearDown();
    SetUp();
    // Deleting the state folder keeps a journal saved by the previous failure in this loop from
    // being loaded by the next client.
    std::filesystem::remove_all(statePath(""));
    // Each fresh backend needs e1 again, at revision 1, in session s1 for command c1.
    executions().Put("e1", "s1", "c1", 1);
    auto client = executionClient(journaled);
    ASSERT_TRUE(client);
    // Every listed failure has to surface as an error from the step.
    EXPECT_TRUE(runUntil(*client, c.step, *failure));
    std::vector<std::string> all = requests();
    // Uses the first request to the step's path; the requests after it are the follow-up the
    // client chose, such as the reconcile after an unknown claim.
    auto failed = std::find(all.begin(), all.end(), "POST " + stepPath(c.step));
    ASSERT_NE(failed, all.end());
    EXPECT_EQ(std::vector<std::string>(failed + 1, all.end()), c.wantFollowing);
    // Only a journaled client leaves a saved state to compare; the in-memory run checks the
    // requests and the backlog only.
    if (journaled) {
      EXPECT_EQ(savedState("c1"), c.wantState);
    }
    // The backlog counts executions still waiting to be settled: 1 while an unknown claim or a
    // failed native start has to be reconciled, 0 once the outcome is recorded for later sending
    // or the claim was refused outright.
    EXPECT_EQ(client->LocalGateFacts().RecoveryBacklog, c.wantBacklog);
  }
}

// Names each run after its row and its journal mode, for example ClaimUnknownJournaled or
// FinishFailedInMemory.
INSTANTIATE_TEST_SUITE_P(Table, TransitionFailureTest,
                         ::testing::Combine(::testing::ValuesIn(kStepCases), ::testing::Bool()),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param).name) +
                                  (std::get<1>(row.param) ? "Journaled" : "InMemory");
                         });

class LifecycleTest : public ExecutionFixture {};

TEST_F(LifecycleTest, SucceededExecutionIsForgotten) {
  // The same lifecycle runs with and without a journal file; each pass rebuilds the backend and
  // clears the state folder as the table test does.
  for (bool journaled : {true, false}) {
    SCOPED_TRACE(journaled ? "journaled" : "in memory");
    TearDown();
    SetUp();
    std::filesystem::remove_all(statePath(""));
    executions().Put("e1", "s1", "c1", 1);
    auto client = executionClient(journaled);
    auto handles = client->Receive(ctx_, kWorkerID, {executionCommand("c1", "e1", 1)});
    ASSERT_TRUE(handles) << handles.error().message();
    workercore::ExecutionHandle execution = handles->at(0);
    ASSERT_FALSE(client->NativeStarted(ctx_, execution));
    if (journaled) {
      EXPECT_EQ(savedState("c1"), "running");
    }
    ASSERT_FALSE(client->Finish(ctx_, execution, "succeeded"));
    // Claim, native-started and succeeded each raise the revision by one, so e1 moves from 1 to 4.
    EXPECT_EQ(execution->Revision, 4);
    EXPECT_EQ(executions().Get("e1")->Actions,
              (std::vector<std::string>{"claim", "native-started", "succeeded"}));
    // After success the command has no saved state at all.
    EXPECT_EQ(savedState("c1"), "");
    // Forgotten entirely: the same command can be claimed anew.
    EXPECT_EQ(client->LocalGateFacts().RecoveryBacklog, 0);
  }
}

TEST_F(LifecycleTest, AbsentHandlesDoNothing) {
  auto client = executionClient();
  // A default handle stands for no execution; each call has to return no error without sending
  // anything.
  workercore::ExecutionHandle none;
  EXPECT_FALSE(client->NativeStarted(ctx_, none));
  EXPECT_FALSE(client->Finish(ctx_, none, "bogus"));
  EXPECT_FALSE(client->RecoverUnknown(ctx_, none));
  EXPECT_EQ(server_->Log().Size(), 0u);
}

TEST_F(LifecycleTest, UnsupportedOutcomeChangesNothing) {
  executions().Put("e1", "s1", "c1", 1);
  auto client = executionClient();
  auto handles = client->Receive(ctx_, kWorkerID, {executionCommand("c1", "e1", 1)});
  ASSERT_TRUE(handles);
  base::Error err = client->Finish(ctx_, handles->at(0), "canceled");
  EXPECT_EQ(err.message(), "unsupported SessionExecution outcome \"canceled\"");
  // The rejected outcome leaves the claim's saved state in place.
  EXPECT_EQ(savedState("c1"), "claimed");
  // The only request is the claim: the bad outcome is refused before anything is sent.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(LifecycleTest, RepeatedIdenticalTransitionIsAnsweredIdempotently) {
  executions().Put("e1", "s1", "c1", 1);
  auto client = executionClient();
  auto handles = client->Receive(ctx_, kWorkerID, {executionCommand("c1", "e1", 1)});
  ASSERT_TRUE(handles);
  workercore::ExecutionHandle execution = handles->at(0);
  // Keeps a second handle, so the same transition can be sent again as it would be after a lost
  // acknowledgement.
  workercore::ExecutionHandle resent = execution;
  ASSERT_FALSE(client->NativeStarted(ctx_, execution));
  // The same request again, as after a lost acknowledgement: same revision back.
  ASSERT_FALSE(client->NativeStarted(ctx_, resent));
  EXPECT_EQ(resent->Revision, execution->Revision);
  // The backend records native-started once although it was requested twice.
  EXPECT_EQ(executions().Get("e1")->Actions, (std::vector<std::string>{"claim", "native-started"}));
}

// The native start cannot be journaled, so nothing announces it; the runtime stops the
// agent, and the claim is settled as an unknown native start instead of staying live
// (which nothing would ever replay).
TEST_F(LifecycleTest, UnsavedNativeStartIsSettledAsUnknown) {
  executions().Put("e1", "s1", "c1", 1);
  auto client = executionClient();
  auto handles = client->Receive(ctx_, kWorkerID, {executionCommand("c1", "e1", 1)});
  ASSERT_TRUE(handles) << handles.error().message();
  workercore::ExecutionHandle execution = handles->at(0);
  {
    // A 16-byte cap on written files makes every journal save fail while this scope lasts.
    testsupport::ScopedFileSizeLimit fullDisk(16);
    base::Error err = client->NativeStarted(ctx_, execution);
    ASSERT_TRUE(err);
    // `rfind` at position 0 checks that the message starts with the journal-save prefix.
    EXPECT_EQ(err.message().rfind("persist Worker journal: ", 0), 0u) << err.message();
  }
  // Whatever the disk allowed meanwhile, the next replay leaves it declared unknown.
  ASSERT_TRUE(client->Poll(ctx_, kWorkerID, {}));
  EXPECT_EQ(executions().Get("e1")->Actions,
            (std::vector<std::string>{"claim", "reconcile-claim-unknown"}));
  EXPECT_EQ(client->LocalGateFacts().RecoveryBacklog, 1);
}

// The backend looks at the journal file when each request arrives: the state the
// request depends on must already be on disk.
TEST_F(LifecycleTest, EveryStateIsOnDiskBeforeItsRequest) {
  // Three executions, e1 to e3, each in s1 at revision 1, for the single claim and the two cohort
  // members.
  for (const char* n : {"1", "2", "3"})
    executions().Put(std::string("e") + n, "s1", std::string("c") + n, 1);
  std::mutex mu;
  std::vector<std::string> seen;  // "path: command=state ..."
  // The observer reads the journal file at the moment each request reaches the fake and records
  // its states and receipts in one line.
  server_->SetRequestObserver([&](const fakebackend::RecordedRequest& request) {
    workerhttp::JournalState state = savedJournal();
    std::string line = request.Path + ":";
    for (const auto& [command, entry] : state.journalExecutions)
      line +=
          " " + command + "=" + entry.State + (entry.Outcome.empty() ? "" : "/" + entry.Outcome);
    for (const auto& [command, recorded] : state.receipts)
      line += " receipt(" + command + ")=" + std::to_string(recorded.Sequence);
    // `mu` keeps these appends apart from the final read of `seen`.
    std::lock_guard lock(mu);
    seen.push_back(line);
  });
  auto client = executionClient();
  // A command with no execution, so only its receipt is sent; the receipt, sequence 1, stays in
  // the journal through the rest of the test.
  ASSERT_TRUE(client->Receive(ctx_, kWorkerID, {executionCommand("c0")}));
  auto handles = client->Receive(ctx_, kWorkerID, {executionCommand("c1", "e1", 1)});
  ASSERT_TRUE(handles);
  workercore::ExecutionHandle execution = handles->at(0);
  ASSERT_FALSE(client->NativeStarted(ctx_, execution));
  ASSERT_FALSE(client->Finish(ctx_, execution, "succeeded"));
  // The two boundary inputs are claimed together in one cohort request, so c2 and c3 are both
  // claim_sending when it arrives.
  auto cohort = client->Receive(ctx_, kWorkerID,
                                {workerhttp::testing_support::boundaryInput("c2", "e2", 1),
                                 workerhttp::testing_support::boundaryInput("c3", "e3", 1)});
  ASSERT_TRUE(cohort) << cohort.error().message();
  // The reconcile for e2 goes out while c2 is still saved as claimed; c1 no longer appears because
  // its success removed it.
  ASSERT_FALSE(client->RecoverUnknown(ctx_, cohort->at(0)));
  // The observer is cleared before `seen` is read, so no later request can add to it.
  server_->SetRequestObserver(nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "/worker/commands/c0/receipt: receipt(c0)=1",
                      "/worker/session-executions/e1/claim: c1=claim_sending receipt(c0)=1",
                      "/worker/session-executions/e1/native-started: c1=native_start_sending "
                      "receipt(c0)=1",
                      "/worker/session-executions/e1/succeeded: c1=terminal_pending/succeeded "
                      "receipt(c0)=1",
                      "/worker/sessions/s1/turn-boundaries/b1/session-executions/claim: "
                      "c2=claim_sending c3=claim_sending receipt(c0)=1",
                      "/worker/session-executions/e2/reconcile-claim-unknown: c2=claimed "
                      "c3=claimed receipt(c0)=1",
                  }));
  // Once the reconcile completes, c2 is saved as recovery_required.
  EXPECT_EQ(savedState("c2"), "recovery_required");
}

}  // namespace
