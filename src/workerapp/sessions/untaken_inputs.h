// The inputs a turn's end did not take: an agent that answers its running prompt
// first takes the inputs sent meanwhile in a later turn, whose own end settles them.
#pragma once

#include <optional>

#include "workerapp/sessions/claimed_batch.h"
#include "workerapp/sessions/session_loop_state.h"

namespace workercore {
struct Result;
}

namespace workerapp {

// Inputs set aside from the batches a turn's end settles.
struct untakenInputs {
  std::optional<claimedBatch> current;  // From a plain current batch.
  std::optional<claimedBatch> joined;   // From the plain inputs joined to a boundary turn.
};

// Moves the inputs that the ended turn did not take (result.AnsweredReceipts names the
// ones it took) out of the state's current plain batch and its joined inputs, so that
// the turn's end settles only its own. A current batch left with nothing is reset. A
// result that names no inputs takes them all.
untakenInputs setAsideUntaken(sessionLoopState& state, const workercore::Result& result);

// Puts the untaken inputs back once the turn's end settled its own: they join the
// boundary turn still running, or become the current batch. True when any were put
// back.
bool restoreUntaken(sessionLoopState& state, untakenInputs untaken);

}  // namespace workerapp
