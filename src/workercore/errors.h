// The fixed failures of the contract that cross a border between parts; compared by
// identity with base::Is, so callers may wrap them.
#pragma once

#include "base/error.h"

namespace workercore {

// "agent setup rejected before native start": the turn's prompt never reached an
// agent, so the execution may be finished rather than declared unknown.
extern const base::Error ErrAgentSetupRejected;
// "boundary inputs awaiting execution delivery": the boundary's inputs are not yet
// claimable; the runtime gives up this attempt silently and a later poll retries.
extern const base::Error ErrBoundaryInputsAwaitingDelivery;
// "agent turn already over": a Stop found no running turn to stop, as the turn had
// ended by itself; its end (and every event before it) is handed on through Results()
// without waiting on the agent, and the session stays open.
extern const base::Error ErrTurnAlreadyOver;

}  // namespace workercore
