/*
 * Decides, row by row, whether PreclaimHasNoAuthority rules that a pending claim has lost its
 * authority, given a backend observation of the execution. It answers true in two shapes: the same
 * worker, runtime and route generation now hold the execution under a later attempt, or the
 * backend cancelled it before anyone owned it. Each row starts from one pending claim, optionally
 * edited, and a freshly built observation. The table also covers identity mismatches, stale
 * observations and incomplete claims.
 */
#include "workercore/preclaim_authority.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "workercore/execution.h"
#include "workercore/execution_observation.h"

namespace workercore {
namespace {

Execution pendingClaim() {
  // A complete pending claim held as claim-a at revision 5. Every field is non-blank, so rule 1
  // passes unless a row edits it.
  return {"exec-1", "worker-1", "sess-1", "cmd-1", "rt-1", 2, "claim-a", 5};
}

// The same owner's later attempt "claim-b" holds the execution.
ExecutionObservation laterAttempt() {
  ExecutionObservation o;
  o.ID = "exec-1";
  o.WorkerID = "worker-1";
  o.SessionID = "sess-1";
  o.CommandID = "cmd-1";
  o.RuntimeID = "rt-1";
  o.RouteGeneration = 2;
  o.ClaimID = "claim-b";
  // Revision 6 is newer than the claim's 5, and the attempt ID equals the claim ID.
  o.Revision = 6;
  o.ClaimAttemptID = "claim-b";
  o.ClaimSequence = 2;
  o.Phase = "claimed";
  return o;
}

// Cancelled by the backend before anyone claimed it.
ExecutionObservation ownerlessCancel() {
  ExecutionObservation o;
  o.ID = "exec-1";
  o.SessionID = "sess-1";
  o.CommandID = "cmd-1";
  // Revision 5 equals the claim's, and the worker, runtime, route generation, claim and attempt
  // are all left empty.
  o.Revision = 5;
  o.Phase = "terminal";
  o.Outcome = "cancelled";
  o.ResultDisposition = "known";
  o.TerminalAt = "2026-01-02T03:04:05.123Z";
  return o;
}

struct PreclaimCase {
  const char* name;
  // Each observation is built by a function so every run gets a fresh one, and editClaim then
  // changes a copy of the pending claim.
  std::function<ExecutionObservation()> observation;
  std::function<void(Execution&)> editClaim;
  bool want;
};

void keep(Execution&) {}

const PreclaimCase kPreclaimCases[] = {
    // Rule 5: another attempt of the same owner.
    {"LaterAttemptOfSameOwner", laterAttempt, keep, true},
    {"LaterAttemptWithEmptyClaimID",
     [] {
       auto o = laterAttempt();
       // A blank claim ID still decides true, so the trimmed attempt ID alone is enough.
       o.ClaimID = " ";
       return o;
     },
     keep, true},
    {"LaterAttemptTrimmed",
     [] {
       auto o = laterAttempt();
       o.ClaimAttemptID = " claim-b ";
       return o;
     },
     keep, true},
    {"AttemptIsOurOwnClaim",
     [] {
       auto o = laterAttempt();
       o.ClaimAttemptID = "claim-a";
       o.ClaimID = "claim-a";
       return o;
     },
     keep, false},
    {"AttemptIsOurClaimPadded", laterAttempt, [](Execution& e) { e.ClaimID = " claim-b\t"; },
     false},
    {"NoAttempt",
     [] {
       auto o = laterAttempt();
       o.ClaimAttemptID = "";
       return o;
     },
     keep, false},
    {"ClaimHeldByOtherAttempt",
     [] {
       auto o = laterAttempt();
       // The attempt must itself hold the claim, so claim-c differing from attempt claim-b decides
       // false.
       o.ClaimID = "claim-c";
       return o;
     },
     keep, false},
    {"OtherWorker",
     [] {
       auto o = laterAttempt();
       o.WorkerID = "worker-2";
       return o;
     },
     keep, false},
    {"OtherRuntime",
     [] {
       auto o = laterAttempt();
       o.RuntimeID = "rt-2";
       return o;
     },
     keep, false},
    {"OtherRouteGeneration",
     [] {
       auto o = laterAttempt();
       o.RouteGeneration = 3;
       return o;
     },
     keep, false},
    // Rule 6: cancelled before anyone owned it.
    {"OwnerlessCancel", ownerlessCancel, keep, true},
    {"OwnerlessCancelWithOffsetTime",
     [] {
       auto o = ownerlessCancel();
       // The offset form and the surrounding spaces are accepted, since the time only needs to
       // parse.
       o.TerminalAt = " 2026-01-02T05:04:05+02:00 ";
       return o;
     },
     keep, true},
    {"OwnerlessCancelDispositionUnknown",
     [] {
       auto o = ownerlessCancel();
       o.ResultDisposition = "unknown";
       return o;
     },
     keep, false},
    {"OwnerlessButSucceeded",
     [] {
       auto o = ownerlessCancel();
       o.Outcome = "succeeded";
       return o;
     },
     keep, false},
    {"OwnerlessNotTerminal",
     [] {
       auto o = ownerlessCancel();
       o.Phase = "pending";
       return o;
     },
     keep, false},
    {"OwnerlessRecoveryRequired",
     [] {
       auto o = ownerlessCancel();
       o.RecoveryRequired = true;
       return o;
     },
     keep, false},
    {"OwnerlessWithClaimSequence",
     [] {
       auto o = ownerlessCancel();
       // Any trace of ownership, from a claim sequence to a worker, runtime or route generation,
       // rules out the ownerless shape.
       o.ClaimSequence = 1;
       return o;
     },
     keep, false},
    {"OwnerlessWithAttempt",
     [] {
       auto o = ownerlessCancel();
       o.ClaimAttemptID = "x";
       return o;
     },
     keep, false},
    {"OwnerlessWithClaim",
     [] {
       auto o = ownerlessCancel();
       o.ClaimID = "x";
       return o;
     },
     keep, false},
    {"CancelWithOwner",
     [] {
       auto o = ownerlessCancel();
       o.WorkerID = "worker-1";
       return o;
     },
     keep, false},
    {"CancelWithRuntime",
     [] {
       auto o = ownerlessCancel();
       o.RuntimeID = "rt-1";
       return o;
     },
     keep, false},
    {"CancelWithRouteGeneration",
     [] {
       auto o = ownerlessCancel();
       o.RouteGeneration = 1;
       return o;
     },
     keep, false},
    {"CancelWithoutTerminalTime",
     [] {
       auto o = ownerlessCancel();
       o.TerminalAt = "  ";
       return o;
     },
     keep, false},
    {"CancelWithBadTerminalTime",
     [] {
       auto o = ownerlessCancel();
       // A space in place of the T separator makes the time unparseable, so the cancel decides
       // nothing.
       o.TerminalAt = "2026-01-02 03:04:05Z";
       return o;
     },
     keep, false},
    // Rules 2 and 3: the observation must be of this execution and not older.
    {"OtherExecution",
     [] {
       auto o = laterAttempt();
       o.ID = "exec-2";
       return o;
     },
     keep, false},
    {"OtherSession",
     [] {
       auto o = laterAttempt();
       o.SessionID = "sess-2";
       return o;
     },
     keep, false},
    {"OtherCommand",
     [] {
       auto o = laterAttempt();
       o.CommandID = "cmd-2";
       return o;
     },
     keep, false},
    {"ObservedRevisionZero",
     [] {
       auto o = ownerlessCancel();
       // An observed revision of 0 decides nothing even where the ownerless cancel otherwise fits.
       // In the next rows, an observation older than the claim (5 against 6) decides nothing,
       // while an equal one still decides true.
       o.Revision = 0;
       return o;
     },
     keep, false},
    {"ClaimNewerThanObservation", ownerlessCancel, [](Execution& e) { e.Revision = 6; }, false},
    {"ClaimAsNewAsObservation", ownerlessCancel, [](Execution& e) { e.Revision = 5; }, true},
    // Rule 1: an incomplete pending claim decides nothing.
    {"BlankClaimID", laterAttempt, [](Execution& e) { e.ClaimID = " "; }, false},
    {"BlankID", laterAttempt, [](Execution& e) { e.ID = ""; }, false},
    {"BlankWorkerID", laterAttempt, [](Execution& e) { e.WorkerID = "\t"; }, false},
    {"BlankSessionID", laterAttempt, [](Execution& e) { e.SessionID = ""; }, false},
    {"BlankCommandID", laterAttempt, [](Execution& e) { e.CommandID = ""; }, false},
    {"BlankRuntimeID", laterAttempt, [](Execution& e) { e.RuntimeID = ""; }, false},
    {"RouteGenerationZero", laterAttempt, [](Execution& e) { e.RouteGeneration = 0; }, false},
    {"RevisionZero", laterAttempt, [](Execution& e) { e.Revision = 0; }, false},
};

class PreclaimHasNoAuthorityTest : public testing::TestWithParam<PreclaimCase> {};

TEST_P(PreclaimHasNoAuthorityTest, Decides) {
  const PreclaimCase& c = GetParam();
  // Each run gets a fresh copy of the pending claim, so one row's edit never leaks into the next.
  // Rule 1 treats whitespace-only fields, a tab included, as blank.
  Execution claim = pendingClaim();
  c.editClaim(claim);
  EXPECT_EQ(PreclaimHasNoAuthority(claim, c.observation()), c.want);
}

// Each row's name becomes the test name, so a failure points at its row.
INSTANTIATE_TEST_SUITE_P(Table, PreclaimHasNoAuthorityTest, testing::ValuesIn(kPreclaimCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace workercore
