// The Manager's control operations on a runtime: drain state, status, and the
// interruption for an update with its receipt and not-ready reasons.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>

#include <nlohmann/json.hpp>

#include "base/system/hash.h"
#include "fw/procid/procid.h"
#include "support/files.h"
#include "workerapp/runtime_harness.h"
#include "workerapp/update/update_cutover_receipt.h"

namespace workerapp {
namespace {

using testsupport::BackendOp;
using testsupport::Step;
using namespace testing_support;

// The runtime ID carries surrounding spaces; status reports it as "rt-1", so the runtime trims it,
// and control therefore expects "rt-1".
Config managedConfig(std::string mode = "active") {
  Config config;
  config.RuntimeInfo = std::map<std::string, std::string>{{"runtime_id", " rt-1 "},
                                                          {"worker_mode", std::move(mode)}};
  return config;
}

// Every call sends "rt-1" as the expected runtime identity, matching the trimmed configured ID.
base::Result<nlohmann::json> control(Runtime& runtime, std::string_view operation,
                                     std::string_view transition = "",
                                     const base::Context& ctx = base::Context::Background()) {
  return runtime.ControlContext(ctx, operation, transition, "rt-1");
}

// Success maps to an empty string, so tables can write "" for "no failure" and compare messages
// directly.
std::string failureOf(const base::Result<nlohmann::json>& reply) {
  return reply ? "" : reply.error().message();
}

TEST(UpdateControlTest, RuntimeIdentityMustMatchForEveryOperation) {
  RuntimeHarness<> harness(managedConfig());
  for (std::string_view operation :
       {"status", "prepare_drain", "commit_drain", "abort_drain", "interrupt_for_update"}) {
    // The expected identity is not trimmed: " rt-1 " fails even though it equals the configured
    // value before trimming, as do an empty and an unrelated ID.
    for (std::string_view expected : {"", "rt-2", " rt-1 "}) {
      SCOPED_TRACE(std::string(operation) + " expecting " + std::string(expected));
      auto reply =
          harness.runtime().ControlContext(base::Context::Background(), operation, "t1", expected);
      EXPECT_EQ(failureOf(reply), "control runtime identity mismatch");
    }
  }
  // A refused interrupt_for_update must not close the update gate.
  EXPECT_FALSE(harness.runtime().updateGate().isClosed());
}

TEST(UpdateControlTest, StatusBeforeRegistration) {
  RuntimeHarness<> harness(managedConfig());
  // These facts surface in status unchanged, except that LedgerError true is rendered as the
  // number 1.
  harness.backend.SetLocalGateFacts(
      {.LegacyReceipts = 2, .RecoveryBacklog = 3, .LedgerError = true});
  auto reply = control(harness.runtime(), "status");
  ASSERT_TRUE(reply);
  // Before registration worker_id is empty and no sessions exist; keys appear in sorted order
  // because the reply is an nlohmann object, which orders its keys.
  EXPECT_EQ(
      reply->dump(),
      R"({"active_session_ids":[],"active_work_count":0,"draining":false,"runtime_id":"rt-1",)"
      R"("session_execution_legacy_receipts":2,"session_execution_receipt_ledger_error":1,)"
      R"("session_execution_recovery_backlog":3,"worker_id":""})");
  // An operation name outside the known set fails with a fixed message rather than being ignored.
  EXPECT_EQ(failureOf(control(harness.runtime(), "drain_now")), "unknown control operation");
}

// Each row runs its operations in order from the starting mode; the last one's
// failure (or none) and the draining flag after it are checked.
TEST(UpdateControlTest, DrainTable) {
  struct Request {
    std::string operation;
    std::string transition;
  };
  struct Case {
    const char* name;
    std::string mode;
    std::vector<Request> steps;
    std::string wantFailure;
    bool wantDraining;
  };
  // A prepare in active mode already sets draining: in CommitOfAnotherIdIsStale the commit for t2
  // fails, yet draining stays true. An empty ID is recorded by prepare but can never be committed.
  // In candidate mode prepare leaves draining false and a commit activates the runtime, so a
  // repeated commit still succeeds. A runtime started in draining mode goes active on abort.
  const Case cases[] = {
      {"ActivePrepareCommit",
       "active",
       {{"prepare_drain", "t1"}, {"commit_drain", "t1"}},
       "",
       true},
      {"ActiveCommitTwice",
       "active",
       {{"prepare_drain", "t1"}, {"commit_drain", "t1"}, {"commit_drain", "t1"}},
       "",
       true},
      {"ActiveAbort", "active", {{"prepare_drain", "t1"}, {"abort_drain", "t1"}}, "", false},
      {"CommitAfterAbortIsStale",
       "active",
       {{"prepare_drain", "t1"}, {"abort_drain", "t1"}, {"commit_drain", "t1"}},
       "stale drain transition",
       false},
      {"CommitOfAnotherIdIsStale",
       "active",
       {{"prepare_drain", "t1"}, {"commit_drain", "t2"}},
       "stale drain transition",
       true},
      {"CommitNeverPrepared", "active", {{"commit_drain", "t1"}}, "stale drain transition", false},
      {"EmptyIdIsRecordedButNeverCommitted",
       "active",
       {{"prepare_drain", ""}, {"commit_drain", ""}},
       "stale drain transition",
       true},
      {"CandidatePrepareStaysUndrained", "candidate", {{"prepare_drain", "t1"}}, "", false},
      {"CandidateCommitActivates",
       "candidate",
       {{"prepare_drain", "t1"}, {"commit_drain", "t1"}, {"commit_drain", "t1"}},
       "",
       false},
      {"CandidateAbortStaysCandidate",
       "candidate",
       {{"prepare_drain", "t1"}, {"abort_drain", "t1"}},
       "",
       false},
      {"InitiallyDraining", "draining", {}, "", true},
      {"InitiallyDrainingAbortsToActive",
       "draining",
       {{"prepare_drain", "t1"}, {"abort_drain", "t1"}},
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh harness so drain state from one row cannot leak into the next.
    RuntimeHarness<> harness(managedConfig(c.mode));
    std::string failure;
    // Failures of earlier steps are overwritten; only the last step's message is compared.
    for (const Request& step : c.steps)
      failure = failureOf(control(harness.runtime(), step.operation, step.transition));
    EXPECT_EQ(failure, c.wantFailure);
    auto status = control(harness.runtime(), "status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["draining"], c.wantDraining);
  }
}

TEST(UpdateControlTest, DrainingPollsClaimEveryLiveSession) {
  RuntimeHarness<> harness(managedConfig());
  harness.backend.QueuePoll({claimable("c0", "start")});
  harness.Start();
  harness.WaitForPass(1);
  ASSERT_TRUE(control(harness.runtime(), "prepare_drain", "t1"));
  ASSERT_TRUE(control(harness.runtime(), "commit_drain", "t1"));
  // While draining, the poll claims ownership of the live session opened from c0, which registered
  // as s1.
  harness.NextPass(2);
  EXPECT_THAT(harness.backend.CallsOf(BackendOp::PollWithOwnershipClaims).back().ClaimedSessionIDs,
              testing::ElementsAre("s1"));
  ASSERT_TRUE(control(harness.runtime(), "abort_drain", "t1"));
  // After the abort, polls go back to claiming nothing.
  harness.NextPass(3);
  EXPECT_TRUE(
      harness.backend.CallsOf(BackendOp::PollWithOwnershipClaims).back().ClaimedSessionIDs.empty());
  EXPECT_TRUE(base::Is(harness.Stop(), base::ErrCanceled));
}

class InterruptionTest : public testing::Test {
 protected:
  InterruptionTest() : harness_(configWithReceipts()) {}

  Config configWithReceipts() {
    Config config = managedConfig();
    // The journal path goes through "state/../state", so the receipt test can show that the
    // journal path hash is taken over the normalized path.
    config.UpdateReceiptDir = (receipts_.path() / "state").string();
    config.UpdateJournalPath =
        (receipts_.path() / "state" / ".." / "state" / "journal.json").string();
    return config;
  }
  void OpenSession() {
    harness_.backend.QueuePoll({claimable("c0", "start")});
    harness_.Start();
    harness_.WaitForPass(1);
    // OpenSession queues one start command, lets one loop pass run it, and waits for the agent's
    // first session.
    session_ = harness_.agents.WaitForSession(1);
  }
  base::Result<nlohmann::json> Interrupt(std::string transition = "t1",
                                         const base::Context& ctx = base::Context::Background()) {
    return control(harness_.runtime(), "interrupt_for_update", transition, ctx);
  }
  std::string reasonOf(const base::Result<nlohmann::json>& reply) {
    // reasonOf folds a reply into one string: "failure: " plus the error for a failed call,
    // "ready" for a ready reply, or else the reply's reason.
    if (!reply) return "failure: " + reply.error().message();
    if ((*reply)["ready"] == true) return "ready";
    return (*reply)["reason"];
  }

  // receipts_ must be declared before harness_, because the harness is built from
  // configWithReceipts, which reads receipts_.path().
  testsupport::TempDir receipts_;
  RuntimeHarness<> harness_;
  std::shared_ptr<testsupport::FakeSession> session_;
};

TEST_F(InterruptionTest, WritesTheReceiptAndAnswersReady) {
  OpenSession();
  // The journal digest is a fixed 64-character hex value, so it can be written into the expected
  // receipt verbatim.
  harness_.backend.SetJournalSHA256(std::string(64, 'a'));
  harness_.backend.SetUpdateCutoverFacts({.Unflushed = 0, .AcknowledgedUnknown = 4});
  ASSERT_TRUE(control(harness_.runtime(), "prepare_drain", "t1"));
  // The surrounding spaces are trimmed: the receipt records "t1", and its file name hashes "t1".
  auto reply = Interrupt(" t1 ");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reasonOf(reply), "ready");
  // The live session was stopped by its loop and its start handed to recovery.
  EXPECT_EQ(session_->CountOf(testsupport::SessionOp::Stop), 1u);
  EXPECT_TRUE(harness_.runtime().liveSessionIDs().empty());
  // Stopping the session handed its unknown start to recovery exactly once.
  EXPECT_EQ(harness_.backend.CallsOf(BackendOp::RecoverUnknown).size(), 1u);
  auto startTime = procid::StartTime(base::Context::Background(), ::getpid());
  ASSERT_TRUE(startTime);
  auto executable = testsupport::ReadFileText("/proc/self/exe");
  ASSERT_TRUE(executable);
  // This is the normalized form of the configured journal path; its SHA-256 is what the receipt
  // stores.
  const std::string journalPath = (receipts_.path() / "state" / "journal.json").string();
  // The receipt is pretty-printed with two-space indentation and a trailing newline; source_pid
  // and the start time identify this process, and manifest_sha256 is the hash of the running
  // executable's bytes.
  const std::string want =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"transition_id\": \"t1\",\n"
      "  \"worker_id\": \"worker-1\",\n"
      "  \"runtime_id\": \"rt-1\",\n"
      "  \"journal_path_sha256\": \"" +
      base::SHA256Hex(journalPath) +
      "\",\n"
      "  \"journal_sha256\": \"" +
      std::string(64, 'a') +
      "\",\n"
      "  \"unflushed\": 0,\n"
      "  \"acknowledged_unknown\": 4,\n"
      "  \"source_pid\": " +
      std::to_string(::getpid()) +
      ",\n"
      "  \"source_pid_start_time\": \"" +
      *startTime +
      "\",\n"
      "  \"manifest_sha256\": \"" +
      base::SHA256Hex(*executable) +
      "\"\n"
      "}\n";
  // The receipt file is named from the hex SHA-256 of the trimmed transition ID, inside the
  // receipt directory.
  const auto path =
      receipts_.path() / "state" / ("update-cutover-" + base::SHA256Hex("t1") + ".json");
  EXPECT_EQ(testsupport::ReadFileText(path), want);
  // The receipt is written owner-only (0600), in an owner-only directory (0700).
  EXPECT_EQ(testsupport::ModeOf(path), 0600u);
  EXPECT_EQ(testsupport::ModeOf(receipts_.path() / "state"), 0700u);
  EXPECT_EQ((*reply)["source_pid_start_time"], *startTime);
  EXPECT_EQ((*reply)["acknowledged_unknown"], 4);
  // A repeat runs again and rewrites the same receipt; another transition is refused.
  EXPECT_EQ(reasonOf(Interrupt("t1")), "ready");
  // Preparing t2 still succeeds, but the gate stays closed for t1, so interrupting for t2 is
  // refused.
  ASSERT_TRUE(control(harness_.runtime(), "prepare_drain", "t2"));
  EXPECT_EQ(reasonOf(Interrupt("t2")),
            "failure: worker is already interrupted for a different transition");
  EXPECT_TRUE(base::Is(harness_.Stop(), base::ErrCanceled));
}

TEST_F(InterruptionTest, RefusedUnlessPrepared) {
  // A blank ID trims to empty and gets the same refusal as an empty one.
  EXPECT_EQ(reasonOf(Interrupt(" ")), "failure: update interruption requires a transition ID");
  EXPECT_EQ(reasonOf(Interrupt("t1")), "failure: update interruption transition was not prepared");
  ASSERT_TRUE(control(harness_.runtime(), "prepare_drain", "t1"));
  // An abort clears the preparation, so t1 is again not prepared, and none of these refusals
  // closes the gate.
  ASSERT_TRUE(control(harness_.runtime(), "abort_drain", "t1"));
  EXPECT_EQ(reasonOf(Interrupt("t1")), "failure: update interruption transition was not prepared");
  EXPECT_FALSE(harness_.runtime().updateGate().isClosed());
}

TEST_F(InterruptionTest, AnAdmissionStillHeldIsAnOperationInFlight) {
  ASSERT_TRUE(control(harness_.runtime(), "prepare_drain", "t1"));
  auto held = harness_.runtime().updateGate().admit(base::Context::Background());
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();  // The control request's deadline has passed by the time it waits.
  // The admission is never released and the context is already done, so the interruption gives up
  // waiting for the gate's idle signal and reports an operation in flight.
  EXPECT_EQ(reasonOf(Interrupt("t1", ctx)), "native_operation_in_flight");
  // The gate cancelled the admitted operation at once and refuses later ones.
  EXPECT_TRUE(held->context().Err());
  EXPECT_FALSE(harness_.runtime().updateGate().admit(base::Context::Background()));
  held->release();
}

TEST_F(InterruptionTest, ALoopThatCannotAnswerInTimeMissesTheDeadline) {
  OpenSession();
  auto stuck = std::make_shared<testsupport::Gate>();
  // Blocking CommitTerminal keeps the session loop busy, so it cannot answer the interruption's
  // stop request.
  harness_.backend.Script(BackendOp::CommitTerminal, Step::Block(stuck));
  session_->EndTurn("idle");
  ASSERT_TRUE(stuck->WaitForEntered(1));  // The loop is busy in its commit.
  ASSERT_TRUE(control(harness_.runtime(), "prepare_drain", "t1"));
  // A real deadline: the loop cannot answer before the gate below is released.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  EXPECT_EQ(reasonOf(Interrupt("t1", ctx)), "session_control_deadline");
  // The timer is cancelled and the loop released before Stop so that the harness can wind down.
  cancel();
  stuck->Release();
  EXPECT_TRUE(base::Is(harness_.Stop(), base::ErrCanceled));
}

TEST_F(InterruptionTest, AFailingStopIsUnconfirmedAndTheSessionStays) {
  OpenSession();
  session_->ScriptAlways(testsupport::SessionOp::Stop, Step::Fail(base::New("wedged")));
  ASSERT_TRUE(control(harness_.runtime(), "prepare_drain", "t1"));
  // A failing stop is reported as unconfirmed, and the session stays registered as s1.
  EXPECT_EQ(reasonOf(Interrupt()), "native_stop_unconfirmed");
  EXPECT_THAT(harness_.runtime().liveSessionIDs(), testing::ElementsAre("s1"));
  // Stop is made to succeed again so that the harness can shut the session down in Stop.
  session_->ScriptAlways(testsupport::SessionOp::Stop, Step::Succeed());
  EXPECT_TRUE(base::Is(harness_.Stop(), base::ErrCanceled));
}

// A start, or a boundary resumption, whose session entered the registry and which still
// reports it when an update closes the gate: the session is the interruption's to stop
// through its loop, so its agent keeps the context it lives under until then.
struct EnteredSessionCase {
  const char* name;
  workercore::Command command;
  // PrintTo makes gtest print a row by its name instead of its bytes.
  friend void PrintTo(const EnteredSessionCase& row, std::ostream* out) { *out << row.name; }
};
class EnteredSessionTest : public InterruptionTest,
                           public testing::WithParamInterface<EnteredSessionCase> {};

TEST_P(EnteredSessionTest, IsStoppedByItsLoopAndNotByTheClose) {
  // The transition is prepared before the loop starts, so the gate can be closed while the command
  // is still mid-report.
  ASSERT_TRUE(control(harness_.runtime(), "prepare_drain", "t1"));
  harness_.agents.SetInitialReceipt(workercore::NativeReceipt{"r0"});
  auto reporting = std::make_shared<testsupport::Gate>();
  // Blocking Report holds the loop after the session has entered the registry but before the
  // command's report completes.
  harness_.backend.Script(BackendOp::Report, Step::Block(reporting));
  harness_.backend.QueuePoll({GetParam().command});
  harness_.Start();
  ASSERT_TRUE(reporting->WaitForEntered(1));
  ASSERT_THAT(harness_.runtime().liveSessionIDs(), testing::ElementsAre("s1"));
  // Closing the gate directly, not through an interruption, must leave the agent's context alive.
  ASSERT_TRUE(harness_.runtime().updateGate().close("t1"));
  auto session = harness_.agents.Sessions().at(0);
  EXPECT_FALSE(session->OpenedUnder().Err());
  reporting->Release();
  // Once the report finishes, the interruption stops the session through its loop exactly once and
  // empties the registry.
  EXPECT_EQ(reasonOf(Interrupt("t1")), "ready");
  EXPECT_EQ(session->CountOf(testsupport::SessionOp::Stop), 1u);
  EXPECT_TRUE(harness_.runtime().liveSessionIDs().empty());
  EXPECT_TRUE(base::Is(harness_.Stop(), base::ErrCanceled));
}

workercore::Command resumedBoundaryInput() {
  // An input command becomes a boundary resumption through its boundary ID, input sequence and
  // resume ID.
  workercore::Command made = claimable("b1", "input");
  made.BoundaryID = "bd";
  made.InputSeq = 1;
  made.ResumeID = "native-7";
  return made;
}

INSTANTIATE_TEST_SUITE_P(Table, EnteredSessionTest,
                         testing::Values(EnteredSessionCase{"Start", claimable("c0", "start")},
                                         EnteredSessionCase{"BoundaryResumption",
                                                            resumedBoundaryInput()}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(InterruptionTest, JournalStepsInOrder) {
  ASSERT_TRUE(control(harness_.runtime(), "prepare_drain", "t1"));
  // Each check passes only once the one before it is satisfied: reconciliation, publication,
  // digest, then receipt storage.
  harness_.backend.Script(BackendOp::ReconcileUpdateCutover, Step::Fail(base::New("behind")));
  EXPECT_EQ(reasonOf(Interrupt()), "journal_reconciliation_pending");
  // The scripted reconcile failure does not recur on this attempt, which reaches the publication
  // check; either unflushed entries or a ledger error hold it there.
  harness_.backend.SetUpdateCutoverFacts({.Unflushed = 1});
  EXPECT_EQ(reasonOf(Interrupt()), "journal_publication_pending");
  harness_.backend.SetUpdateCutoverFacts({.LedgerError = true});
  EXPECT_EQ(reasonOf(Interrupt()), "journal_publication_pending");
  harness_.backend.SetUpdateCutoverFacts({});
  harness_.backend.Script(BackendOp::UpdateCutoverJournalSHA256, Step::Fail(base::New("gone")));
  EXPECT_EQ(reasonOf(Interrupt()), "journal_digest_unavailable");
  // A regular file where the receipt directory belongs makes receipt storage unavailable once
  // every journal check passes.
  testsupport::WriteFileText(receipts_.path() / "state", "a file where the folder goes");
  EXPECT_EQ(reasonOf(Interrupt()), "update_receipt_storage_unavailable");
}

TEST(UpdateInterruptionTest, PathsAndCapabilityAreRequired) {
  // A plain FakeBackend has no journal cutover support, so the interruption answers not ready
  // instead of failing.
  RuntimeHarness<testsupport::FakeBackend> plain(managedConfig());
  ASSERT_TRUE(control(plain.runtime(), "prepare_drain", "t1"));
  auto reply = control(plain.runtime(), "interrupt_for_update", "t1");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["reason"], "journal_cutover_unsupported");
  RuntimeHarness<> unconfigured(managedConfig());
  ASSERT_TRUE(control(unconfigured.runtime(), "prepare_drain", "t1"));
  reply = control(unconfigured.runtime(), "interrupt_for_update", "t1");
  ASSERT_TRUE(reply);
  // With the cutover capability but no receipt directory or journal path configured, the reply is
  // not ready for update_receipt_path_unavailable, and worker_id is empty because the runtime
  // never registered.
  EXPECT_EQ(reply->dump(),
            R"({"ready":false,"reason":"update_receipt_path_unavailable","runtime_id":"rt-1",)"
            R"("transition_id":"t1","worker_id":""})");
}

}  // namespace
}  // namespace workerapp
