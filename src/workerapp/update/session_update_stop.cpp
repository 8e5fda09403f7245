// Stopping one session for an update, on its loop's thread, and settling the batch the
// update interrupted.
#include "base/system/log.h"
#include "base/text/strings.h"
#include "workerapp/runtime.h"
#include "workercore/backend.h"
#include "workercore/session.h"

namespace workerapp {

// Runs in a fixed order: it checks the request against the closed gate, asks for confirmation
// before anything is torn down, closes the record's control so queued batches join the pending
// ones and queued stops are answered, stops the agent, journals held results, and only then
// settles the batches and removes the session. A null confirm counts as confirmed.
updateStop Runtime::stopSessionForUpdate(sessionLoopState& state,
                                         const sessionUpdateInterrupt& request,
                                         const std::function<bool()>& confirm) {
  // A blank transition ID or a missing reply channel fails here without touching the session.
  if (base::TrimSpace(request.transitionID).empty() || !request.done)
    return {.failure = base::New("update interruption request is incomplete")};
  auto [closed, transitionID] = updateGate_.state();
  if (!closed || transitionID != request.transitionID)
    return {.failure = base::New("update interruption does not match the closed runtime gate")};
  const bool confirmed = !confirm || confirm();
  closedControl queued = state.record->closeControl(/*authenticationLost=*/false);
  for (claimedBatch& batch : queued.batches) state.pending.push_back(std::move(batch));
  answerStops(loopsCtx_, queued.stops);
  // A failed agent stop returns before any batch is settled or the session removed, and without
  // setting sessionEnded.
  if (base::Error err = state.record->stopAgent(request.ctx))
    return {.failure = base::Errorf("stop native Session for update: %w", err)};
  state.record->markStopped();
  // The agent's word that its turn is over ends what it owes the journal; without it
  // within the interruption's bound, the journal may lack what the agent still wrote.
  const bool ended = journalHeldResults(state, &request.ctx, ownTurnEnd::Stopped).confirmed;
  // Current and joined batches are judged one execution at a time, while pending batches are
  // finished as cancelled outright.
  recordInterruptedCurrent(state.current ? &*state.current : nullptr);
  recordInterruptedCurrent(state.joined ? &*state.joined : nullptr);
  finishPendingBatches(state.pending, "cancelled");
  state.current.reset();
  state.joined.reset();
  state.pending.clear();
  setBusy(state.sessionID, state.record, false);
  removeSession(state.sessionID, state.record);
  if (base::Error err = state.record->closeSession())
    base::Logf("quorbel-worker: close native Session after update stop failed session=%s: %v",
               state.sessionID, err);
  // The session is already removed on every path from here on; the failure only reports what went
  // unconfirmed, and an unconfirmed publication is reported ahead of an unconfirmed turn end when
  // both apply.
  if (!confirmed)
    return {.failure = base::New("staged terminal publication is not confirmed"),
            .sessionEnded = true};
  if (!ended)
    return {.failure = base::New("native Session did not end its turn within the update stop"),
            .sessionEnded = true};
  return {.failure = nullptr, .sessionEnded = true};
}

void Runtime::recordInterruptedCurrent(claimedBatch* batch) {
  if (batch == nullptr) return;
  // Starts at the first unsettled execution, so settled ones are left alone; empty handles are
  // skipped.
  for (std::size_t i = batch->firstUnsettled(); i < batch->executions.size(); ++i) {
    workercore::ExecutionHandle& execution = batch->executions[i];
    if (!execution) continue;
    // Receipts and commands may be shorter than executions; a missing entry counts as neither
    // received nor opened. Either condition keeps the execution as unknown for recovery, and only
    // one with neither is finished as cancelled.
    const bool received =
        i < batch->receipts.size() && !base::TrimSpace(batch->receipts[i].ID).empty();
    const bool opened = i < batch->commands.size() && batch->commands[i].Type == "start" &&
                        !batch->commands[i].Prewarm;
    if (received || opened) {
      if (base::Error err = backend_.RecoverUnknown(loopsCtx_, execution))
        base::Logf("quorbel-worker: retain unknown execution for update command=%s: %v",
                   execution->CommandID, err);
      continue;
    }
    if (base::Error err = backend_.Finish(loopsCtx_, execution, "cancelled"))
      base::Logf("quorbel-worker: cancel never-started update execution command=%s: %v",
                 execution->CommandID, err);
  }
}

}  // namespace workerapp
