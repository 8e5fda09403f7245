// The facts about commands and claim failures that the client's claim paths share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workercore/command.h"
#include "workercore/execution.h"

namespace workerhttp {

// "Poll claim is already durably adopted": a poll returned a command whose claim
// the worker adopted before, with the same tuple.
extern const base::Error ErrPollClaimAlreadyAdopted;

// A command carries an execution identity: an execution id and a revision above 0.
bool hasExecutionIdentity(const workercore::Command& command);

// The backend refused the claim so that it will never hold: the envelope's code is
// "session_execution_preclaim_rejected" or "cohort_capacity_exceeded" (any status).
bool definitivePreclaimRejection(const base::Error& err);

// "succeeded", "failed" or "cancelled": the outcomes an execution may end with.
bool supportedOutcome(std::string_view outcome);

// True when every command shares the first one's boundary, session, runtime and
// route generation and has an execution id and a revision of at least minRevision.
bool cohortShaped(const std::vector<workercore::Command>& commands, std::int64_t minRevision);

// The execution handle for claiming the command, with a fresh random claim id.
// Fails with "create execution claim identity: %w" when the random source does.
base::Result<workercore::Execution> newExecution(const std::string& workerID,
                                                 const workercore::Command& command);

// The execution handle of the command under claimID, at the command's revision.
workercore::Execution executionFor(const std::string& workerID, const workercore::Command& command,
                                   const std::string& claimID);

}  // namespace workerhttp
