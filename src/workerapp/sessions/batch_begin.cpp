// Beginning a claimed batch on a live session, on its loop's thread: a boundary batch
// is prepared, claimed and its first input delivered; a plain batch's inputs are all
// handed to the agent at once.
#include "base/sprintf.h"
#include "base/system/log.h"
#include "workerapp/admission_rejection.h"
#include "workerapp/runtime.h"
#include "workerapp/sessions/reports.h"
#include "workercore/backend.h"
#include "workercore/boundary_preparation.h"
#include "workercore/errors.h"
#include "workercore/session.h"

namespace workerapp {
namespace {

const base::Error ErrInputBehindStop = base::Sentinel("input not sent: a stop is queued before it");

}  // namespace

bool Runtime::beginBatch(const std::shared_ptr<activeSession>& record, claimedBatch& batch,
                         const std::optional<workercore::Result>& lastResult) {
  if (batch.commands.empty()) return false;
  if (batch.authGeneration != record->authGeneration ||
      accountAuthChanged(record->authGeneration)) {
    cancelBatchForAccountAuth(record, &batch, 0, 0, 0);
    return false;
  }
  auto admitted = updateGate_.admit(loopsCtx_);
  if (!admitted) {
    finishUpdateCancelled(batch);
    return false;
  }
  const base::Context& ctx = admitted->context();
  const bool boundary = batch.isBoundary();
  if (boundary) {
    // Not claimed without a previous turn; a later poll delivers the inputs again.
    if (!lastResult) return false;
    if (!claimBoundary(record, batch, *lastResult, ctx)) return false;
  }
  if (updateGate_.isClosed()) {
    finishUpdateCancelled(batch);
    return false;
  }
  batch.receipts.assign(batch.commands.size(), {});
  if (boundary) return startBoundaryCommandWithContext(record, batch, ctx);
  return deliverPlainBatch(record, batch, ctx);
}

// Prepares the boundary and claims its inputs; true when the batch holds the prepared
// inputs with one execution each.
bool Runtime::claimBoundary(const std::shared_ptr<activeSession>& record, claimedBatch& batch,
                            const workercore::Result& lastResult, const base::Context& ctx) {
  const workercore::Command first = batch.commands.front();
  const failedStep nothingDelivered{.kind = "",
                                    .forUpdate = [this, &batch] { finishUpdateCancelled(batch); },
                                    .forAccountAuth = accountAuthIndexes{}};
  auto prepared =
      backend_.PrepareBoundary(ctx, record->tool, first.BoundaryID, lastResult, batch.commands);
  // Inputs accepted already come with none to deliver: that answer is the one to tell.
  if (prepared && !prepared->InputsAccepted && prepared->Commands.empty())
    prepared = base::Fail(base::New("boundary preparation returned no inputs"));
  if (!prepared) {
    failedStep step = nothingDelivered;
    step.kind = "boundary_prepare_failed";
    settleFailedStep(record, batch, step, prepared.error());
    return false;
  }
  if (prepared->InputsAccepted) {
    failBatch(batch, "boundary_delivery_already_accepted",
              base::New("boundary input was already accepted without a local native session"));
    return false;
  }
  batch.commands = std::move(prepared->Commands);
  batch.executions.assign(batch.commands.size(), std::nullopt);
  auto claimed = receiveBoundaryInputs(ctx, record->workerID, batch);
  if (claimed) return *claimed;
  const base::Error err = claimed.error();
  if (updateGate_.isClosed()) {
    finishUpdateCancelled(batch);
    return false;
  }
  if (accountAuthChanged(record->authGeneration)) {
    cancelBatchForAccountAuth(record, &batch, 0, 0, 0);
    return false;
  }
  // Nothing was claimed here, so nothing is finished; the report tells the backend.
  base::Logf("quorbel-worker: boundary claim failed session=%s boundary=%s commands=%d: %v",
             first.SessionID, first.BoundaryID, batch.commands.size(), err);
  report(loopsCtx_, errorReport(first, "boundary_claim_failed", err.message()));
  return false;
}

base::Result<bool> Runtime::receiveBoundaryInputs(const base::Context& ctx,
                                                  const std::string& workerID,
                                                  claimedBatch& batch) {
  auto claimed = backend_.Receive(ctx, workerID, batch.commands);
  if (claimed && claimed->size() == batch.commands.size()) {
    batch.executions = std::move(*claimed);
    return true;
  }
  // Nothing was claimed yet; a later poll delivers the inputs again.
  if (!claimed && base::Is(claimed.error(), workercore::ErrBoundaryInputsAwaitingDelivery))
    return false;
  if (!claimed && isWorkerAdmissionRejection(claimed.error())) {
    stopForWorkerAdmissionRejection(claimed.error());
    return false;
  }
  if (!claimed) return base::Fail(claimed.error());
  return base::Fail(base::Errorf("received %d executions for %d boundary commands", claimed->size(),
                                 batch.commands.size()));
}

bool Runtime::deliverPlainBatch(const std::shared_ptr<activeSession>& record, claimedBatch& batch,
                                const base::Context& ctx) {
  const std::uint64_t generation = record->authGeneration;
  bool allProjectRunning = true;
  for (std::size_t i = 0; i < batch.commands.size(); ++i) {
    const workercore::Command command = batch.commands[i];
    if (accountAuthChanged(generation)) {
      cancelBatchForAccountAuth(record, &batch, 0, i, 0);
      return false;
    }
    const failedStep interrupted{.kind = "",
                                 .forUpdate = [this, &batch] { recordInterruptedCurrent(&batch); },
                                 .forAccountAuth = accountAuthIndexes{0, i + 1, 0}};
    auto prompt = promptWithAttachments(ctx, command, downloader_, attachmentFolders());
    if (!prompt) {
      failedStep step = interrupted;
      step.kind = "attachment_download_failed";
      step.forAccountAuth.reset();
      settleFailedStep(record, batch, step, prompt.error());
      return false;
    }
    base::Result<workercore::NativeReceipt> receipt =
        [&]() -> base::Result<workercore::NativeReceipt> {
      activeSession::sendingInput sending(*record);
      if (sending.behindStop()) return base::Fail(ErrInputBehindStop);
      return record->session->Send(ctx, command.ID, *prompt);
    }();
    if (!receipt && record->inputCutByStop(loopsCtx_)) {
      // A stop cut the input: the batch ends with it, and the stop, still queued, is
      // answered whether the loop takes it next or the agent's end comes first.
      finishFrom(batch, batch.firstUnsettled());
      return false;
    }
    if (!receipt) {
      // Inputs up to this one may have reached the agent; the rest never will.
      const failedStep step{.kind = "agent_input_failed",
                            .forUpdate =
                                [this, &batch, i] {
                                  for (std::size_t j = 0; j <= i; ++j)
                                    (void)backend_.RecoverUnknown(loopsCtx_, batch.executions[j]);
                                  finishFrom(batch, i + 1);
                                },
                            .forAccountAuth = accountAuthIndexes{0, i + 1, 0}};
      settleFailedStep(record, batch, step, receipt.error());
      return false;
    }
    batch.receipts[i] = *receipt;
    if (accountAuthChanged(generation)) {
      cancelBatchForAccountAuth(record, &batch, 0, i + 1, 0);
      return false;
    }
    allProjectRunning =
        allProjectRunning && nativeStartProjectsRunning(batch.executions[i], command);
    // The input reached the agent: once the gate closed, its start is recorded anyway.
    const base::Context& startedCtx = updateGate_.isClosed() ? loopsCtx_ : ctx;
    if (base::Error err = backend_.NativeStarted(startedCtx, batch.executions[i])) {
      failedStep step = interrupted;
      step.kind = "execution_native_start_rejected";
      settleFailedStep(record, batch, step, err);
      return false;
    }
    appendHumanPrompt(command);
    if (updateGate_.isClosed() && i + 1 < batch.commands.size()) {
      // The delivered inputs stay the session's work; the rest never start.
      finishFrom(batch, i + 1);
      batch.commands.resize(i + 1);
      batch.executions.resize(i + 1);
      batch.receipts.resize(i + 1);
      break;
    }
    if (accountAuthChanged(generation)) {
      cancelBatchForAccountAuth(record, &batch, 0, i + 1, 0);
      return false;
    }
  }
  const workercore::Command& first = batch.commands.front();
  setBusy(first.SessionID, record, true);
  if (allProjectRunning) return true;
  report(loopsCtx_, runningReport(first.SessionID, batch.commands.back().ID));
  return true;
}

}  // namespace workerapp
