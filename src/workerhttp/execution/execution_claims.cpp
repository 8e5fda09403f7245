/*
 * Gathers the checks and builders shared by the client's claim paths. These are: whether a command
 * carries an execution identity, whether an outcome string is accepted, whether a backend error is
 * a definitive preclaim refusal, whether a batch of commands forms one cohort, and how an
 * Execution handle is filled in from a command. newExecution draws a random claim id and then
 * builds the handle through executionFor.
 */
#include "workerhttp/execution/execution_claims.h"

#include "base/sprintf.h"
#include "workerhttp/execution/stable_id.h"
#include "workerhttp/request/errors.h"

namespace workerhttp {

const base::Error ErrPollClaimAlreadyAdopted =
    base::Sentinel("Poll claim is already durably adopted");

bool hasExecutionIdentity(const workercore::Command& command) {
  return !command.ExecutionID.empty() && command.ExecutionRevision > 0;
}

bool supportedOutcome(std::string_view outcome) {
  // An exact, case-sensitive match, so "Succeeded" is rejected.
  return outcome == "succeeded" || outcome == "failed" || outcome == "cancelled";
}

bool definitivePreclaimRejection(const base::Error& err) {
  // Any error that is not a backendResponseError, or one that carries another code, yields false.
  const auto* response = base::As<backendResponseError>(err);
  return response != nullptr && (response->Code == "session_execution_preclaim_rejected" ||
                                 response->Code == "cohort_capacity_exceeded");
}

bool cohortShaped(const std::vector<workercore::Command>& commands, std::int64_t minRevision) {
  // The first command is also checked against itself in the loop, so it too must meet the
  // execution id and minRevision conditions.
  const workercore::Command& first = commands.front();
  for (const workercore::Command& command : commands) {
    if (command.BoundaryID != first.BoundaryID || command.SessionID != first.SessionID ||
        command.RuntimeID != first.RuntimeID || command.RouteGeneration != first.RouteGeneration ||
        command.ExecutionID.empty() || command.ExecutionRevision < minRevision)
      return false;
  }
  return true;
}

workercore::Execution executionFor(const std::string& workerID, const workercore::Command& command,
                                   const std::string& claimID) {
  // Every field comes from the command except the worker id and the claim id, which the caller
  // supplies.
  return workercore::Execution{
      .ID = command.ExecutionID,
      .WorkerID = workerID,
      .SessionID = command.SessionID,
      .CommandID = command.ID,
      .RuntimeID = command.RuntimeID,
      .RouteGeneration = command.RouteGeneration,
      .ClaimID = claimID,
      .Revision = command.ExecutionRevision,
  };
}

base::Result<workercore::Execution> newExecution(const std::string& workerID,
                                                 const workercore::Command& command) {
  // A new claim id is drawn on each call, so two calls for the same command give different claim
  // ids.
  base::Result<std::string> claimID = randomHex128();
  if (!claimID)
    return base::Fail(base::Errorf("create execution claim identity: %w", claimID.error()));
  return executionFor(workerID, command, *claimID);
}

}  // namespace workerhttp
