// Settling claimed batches: the one rule for failed steps, failing a batch, finishing
// pending batches, and the settlements for a lost account authentication.
#include "base/system/log.h"
#include "workerapp/runtime.h"
#include "workerapp/sessions/reports.h"
#include "workercore/backend.h"

namespace workerapp {

void Runtime::settleFailedStep(const std::shared_ptr<activeSession>& record, claimedBatch& batch,
                               const failedStep& step, const base::Error& err) {
  if (step.forUpdate && updateGate_.isClosed()) {
    step.forUpdate();
    return;
  }
  if (step.forAccountAuth && accountAuthChanged(record->authGeneration)) {
    const accountAuthIndexes& at = *step.forAccountAuth;
    cancelBatchForAccountAuth(record, &batch, at.first, at.unknownEnd, at.boundaryEnd);
    return;
  }
  failBatch(batch, step.kind, err);
}

// Finishing or reporting may fail here without consequence: the backend client
// journals what it could not send and replays it.
void Runtime::failBatch(claimedBatch& batch, std::string_view kind, const base::Error& err) {
  const workercore::Command& first = batch.commands.front();
  base::Logf("quorbel-worker: command batch failed session=%s boundary=%s kind=%s: %v",
             first.SessionID, first.BoundaryID, kind, err);
  // Inputs whose turns already ended were finished with their own outcomes; a second
  // terminal transition would be refused and stay pending in the journal for ever.
  for (std::size_t i = batch.firstUnsettled(); i < batch.executions.size(); ++i)
    (void)backend_.Finish(loopsCtx_, batch.executions[i], "failed");
  report(loopsCtx_, errorReport(first, kind, err.message()));
}

void Runtime::finishPendingBatches(std::vector<claimedBatch>& batches, const std::string& outcome) {
  for (claimedBatch& batch : batches) {
    const std::string batchOutcome = batch.isBoundary() ? "cancelled" : outcome;
    for (workercore::ExecutionHandle& execution : batch.executions)
      (void)backend_.Finish(loopsCtx_, execution, batchOutcome);
  }
}

void Runtime::finishFrom(claimedBatch& batch, std::size_t first) {
  for (std::size_t i = first; i < batch.executions.size(); ++i)
    (void)backend_.Finish(loopsCtx_, batch.executions[i], "cancelled");
}

void Runtime::cancelBatchForAccountAuth(const std::shared_ptr<activeSession>& record,
                                        claimedBatch* batch, std::size_t first,
                                        std::size_t unknownEnd, std::size_t boundaryEnd) {
  if (!record) {
    finishBatchForAccountAuth(batch, first, unknownEnd, boundaryEnd, nullptr);
    return;
  }
  closedControl queued = record->closeControl(/*authenticationLost=*/true);
  if (batch != nullptr && !batch->commands.empty())
    removeSession(batch->commands.front().SessionID, record);
  base::Error stopFailure = stopWithinGrace(record);
  answerStops(loopsCtx_, queued.stops);
  finishBatchForAccountAuth(batch, first, unknownEnd, boundaryEnd, stopFailure);
  for (claimedBatch& other : queued.batches) finishBatchForAccountAuth(&other, 0, 0, 0, nullptr);
}

void Runtime::finishBatchForAccountAuth(claimedBatch* batch, std::size_t first,
                                        std::size_t unknownEnd, std::size_t boundaryEnd,
                                        const base::Error& stopFailure) {
  if (batch == nullptr) return;
  for (std::size_t i = first; i < batch->executions.size(); ++i) {
    workercore::ExecutionHandle& execution = batch->executions[i];
    if (i < unknownEnd && stopFailure) {
      (void)backend_.RecoverUnknown(loopsCtx_, execution);  // The agent may still work on it.
      continue;
    }
    if (i < boundaryEnd && i < batch->receipts.size() && i < batch->commands.size() &&
        !batch->receipts[i].ID.empty()) {
      const workercore::Command& command = batch->commands[i];
      (void)backend_.FinishBoundary(loopsCtx_, command.SessionID, command.BoundaryID, command,
                                    batch->receipts[i], "interrupted");
    }
    (void)backend_.Finish(loopsCtx_, execution, "cancelled");
  }
}

void Runtime::finishSessionForAccountAuth(sessionLoopState& state) {
  claimedBatch* current = state.current ? &*state.current : nullptr;
  if (current == nullptr || current->commands.empty()) {
    cancelBatchForAccountAuth(state.record, nullptr, 0, 0, 0);
  } else if (current->isBoundary()) {
    const std::size_t active = current->activeIndex;
    cancelBatchForAccountAuth(state.record, current, active, active + 1, active + 1);
  } else {
    cancelBatchForAccountAuth(state.record, current, 0, current->executions.size(), 0);
  }
  // Inputs that joined a boundary turn reached the agent like a current plain batch.
  if (state.joined) {
    base::Error stopFailure = stopWithinGrace(state.record);
    finishBatchForAccountAuth(&*state.joined, 0, state.joined->executions.size(), 0, stopFailure);
  }
  for (claimedBatch& batch : state.pending) finishBatchForAccountAuth(&batch, 0, 0, 0, nullptr);
  state.current.reset();
  state.joined.reset();
  state.pending.clear();
}

}  // namespace workerapp
