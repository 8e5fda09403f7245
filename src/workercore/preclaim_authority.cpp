/*
 * Decides whether a journalled pending claim can be dropped because the backend's observation
 * shows it never gave this worker authority. PreclaimHasNoAuthority first requires a complete
 * claim handle and an observation of the same execution at the same or a later revision. Only then
 * does it accept one of two proofs: a different attempt of the same owner holds the claim, or the
 * execution was cancelled before any owner existed.
 */
#include "workercore/preclaim_authority.h"

#include <string_view>

#include "base/text/strings.h"
#include "base/text/time.h"
#include "workercore/execution.h"
#include "workercore/execution_observation.h"

namespace workercore {
namespace {

// A claim missing any identifier, or with RouteGeneration or Revision below 1, is never judged and
// gets false.
bool incompleteClaim(const Execution& e) {
  return base::IsBlank(e.ID) || base::IsBlank(e.WorkerID) || base::IsBlank(e.SessionID) ||
         base::IsBlank(e.CommandID) || base::IsBlank(e.RuntimeID) || base::IsBlank(e.ClaimID) ||
         e.RouteGeneration < 1 || e.Revision < 1;
}

// o.Revision >= 1 rejects an observation with no revision; with e.Revision 3, observed revisions 3
// or 5 match but 2 does not.
bool observesSameExecution(const Execution& e, const ExecutionObservation& o) {
  return o.ID == e.ID && o.SessionID == e.SessionID && o.CommandID == e.CommandID &&
         o.Revision >= 1 && e.Revision <= o.Revision;
}

// The same owner's later attempt holds the claim, so this attempt never did.
bool anotherAttemptOfSameOwner(const Execution& e, const ExecutionObservation& o) {
  // Trimming makes " a1 " equal "a1" and treats whitespace-only ids as empty.
  std::string_view claim = base::TrimSpace(o.ClaimID);
  std::string_view attempt = base::TrimSpace(o.ClaimAttemptID);
  // With e.ClaimID "a1", an observed attempt "a2" whose ClaimID is empty or "a2" gives true; an
  // attempt "a1" is this attempt itself, and an empty attempt proves nothing.
  return o.WorkerID == e.WorkerID && o.RuntimeID == e.RuntimeID &&
         o.RouteGeneration == e.RouteGeneration && !attempt.empty() &&
         attempt != base::TrimSpace(e.ClaimID) && (claim.empty() || claim == attempt);
}

// Every owner field must be blank or zero, and the record must be a known terminal cancellation
// whose TerminalAt parses as RFC 3339; a blank or unparsable time gives false.
bool cancelledBeforeAnyOwner(const ExecutionObservation& o) {
  return base::IsBlank(o.WorkerID) && base::IsBlank(o.RuntimeID) && o.RouteGeneration == 0 &&
         base::TrimSpace(o.ClaimAttemptID).empty() && base::TrimSpace(o.ClaimID).empty() &&
         o.ClaimSequence == 0 && !o.RecoveryRequired && o.Phase == "terminal" &&
         o.Outcome == "cancelled" && o.ResultDisposition == "known" &&
         !base::IsBlank(o.TerminalAt) &&
         base::ParseRFC3339(base::TrimSpace(o.TerminalAt)).has_value();
}

}  // namespace

bool PreclaimHasNoAuthority(const Execution& execution, const ExecutionObservation& observation) {
  if (incompleteClaim(execution)) return false;
  if (!observesSameExecution(execution, observation)) return false;
  return anotherAttemptOfSameOwner(execution, observation) || cancelledBeforeAnyOwner(observation);
}

}  // namespace workercore
