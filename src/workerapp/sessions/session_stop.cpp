// Carrying out a "stop" command on a live session's loop.
#include "base/system/log.h"
#include "workerapp/runtime.h"
#include "workerapp/sessions/reports.h"
#include "workercore/backend.h"
#include "workercore/session.h"

namespace workerapp {

bool Runtime::stopActiveSession(sessionLoopState& state, const workercore::Command& stop) {
  base::Logf("quorbel-worker: interrupting native session %s for command %s", state.sessionID,
             stop.ID);
  if (base::Error err = state.record->stopAgent(loopsCtx_)) {
    report(loopsCtx_, errorReport(stop, "agent_stop_failed", err.message()));
    return false;
  }
  // A later authentication loss neither stops nor closes this agent again.
  state.record->markStopped();
  (void)promoteStaged(state);  // A failure is logged and marked; the stop goes on.
  closedControl closed = state.record->closeControl(/*authenticationLost=*/false);
  for (claimedBatch& batch : closed.batches) state.pending.push_back(std::move(batch));
  if (closed.authenticationLost) {
    finishSessionForAccountAuth(state);
    (void)state.record->closeSession();  // The once-only stop was spent on the stop above.
    return true;
  }
  setBusy(state.sessionID, state.record, false);
  workercore::Report stopped;
  stopped.SessionID = state.sessionID;
  stopped.CommandID = currentCommandID(state.current);
  stopped.Status = "stopped";
  if (base::Error err = backend_.Report(loopsCtx_, stopped))
    base::Logf("quorbel-worker: stop report failed session=%s command=%s: %v", state.sessionID,
               stopped.CommandID, err);
  settleStoppedTurn(state);
  finishPendingBatches(state.pending, "cancelled");
  state.pending.clear();
  endSession(state);
  return true;
}

// The stopped turn's inputs all reached the agent; its failures are ignored, as the
// backend client journals and replays them.
void Runtime::settleStoppedTurn(sessionLoopState& state) {
  if (state.joined) finishFrom(*state.joined, 0);
  state.joined.reset();
  if (!state.current) return;
  claimedBatch& batch = *state.current;
  if (!batch.isBoundary()) {
    finishFrom(batch, 0);
    state.current.reset();
    return;
  }
  const std::size_t active = batch.activeIndex;
  if (active < batch.receipts.size() && active < batch.commands.size() &&
      !batch.receipts[active].ID.empty()) {
    const workercore::Command& command = batch.commands[active];
    if (base::Error err =
            backend_.FinishBoundary(loopsCtx_, state.sessionID, batch.commands.front().BoundaryID,
                                    command, batch.receipts[active], "interrupted"))
      report(loopsCtx_, errorReport(command, "boundary_terminal_failed", err.message()));
  }
  finishFrom(batch, active);
  state.current.reset();
}

}  // namespace workerapp
