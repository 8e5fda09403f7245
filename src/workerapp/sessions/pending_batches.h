// The batches a session's loop keeps waiting for the current turn to end, and taking
// what its control queue holds right now.
#pragma once

#include <optional>
#include <vector>

#include "workerapp/sessions/claimed_batch.h"
#include "workercore/command.h"

namespace workerapp {

class activeSession;

// Adds a batch to the pending list: a boundary batch replaces, in place, the pending
// batch of the same boundary (only the latest collection of a boundary is delivered);
// anything else is appended. A batch without commands is dropped.
void addPendingBatch(std::vector<claimedBatch>& pending, claimedBatch batch);

// Takes every item queued on the session's control queue right now, without waiting,
// giving the room signal for each, and adds their batches to `pending`; a stop asked for
// comes first and is returned instead (the queued items stay queued). For the session's
// loop thread.
std::optional<workercore::Command> drainPendingBatches(activeSession& record,
                                                       std::vector<claimedBatch>& pending);

}  // namespace workerapp
