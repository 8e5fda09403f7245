// Delivering one boundary input to a live session's agent: the prompt, the agent's
// receipt, the start of its execution and the accepted-input receipt at the backend.
#include "workerapp/runtime.h"
#include "workerapp/sessions/reports.h"
#include "workercore/backend.h"
#include "workercore/session.h"

namespace workerapp {

bool Runtime::startBoundaryCommand(const std::shared_ptr<activeSession>& record,
                                   claimedBatch& batch) {
  auto admitted = updateGate_.admit(loopsCtx_);
  if (!admitted) {
    finishFrom(batch, batch.activeIndex);
    return false;
  }
  const bool delivered = startBoundaryCommandWithContext(record, batch, admitted->context());
  admitted->releaseAndEnd();
  return delivered;
}

bool Runtime::startBoundaryCommandWithContext(const std::shared_ptr<activeSession>& record,
                                              claimedBatch& batch, const base::Context& ctx) {
  const std::size_t i = batch.activeIndex;
  if (i >= batch.commands.size() || i >= batch.executions.size()) return false;
  batch.receipts.resize(batch.commands.size());
  const workercore::Command command = batch.commands[i];
  const std::uint64_t generation = record->authGeneration;
  if (accountAuthChanged(generation)) {
    cancelBatchForAccountAuth(record, &batch, i, i, i);
    return false;
  }
  // The input may have reached the agent: its execution goes to recovery, the later
  // ones never start.
  auto recoverActive = [this, &batch, i] {
    (void)backend_.RecoverUnknown(loopsCtx_, batch.executions[i]);
    finishFrom(batch, i + 1);
  };
  const accountAuthIndexes handedOver{i, i + 1, i};
  auto prompt = promptWithAttachments(ctx, command, downloader_, attachmentFolders());
  if (!prompt) {
    settleFailedStep(record, batch,
                     {.kind = "attachment_download_failed",
                      .forUpdate = [this, &batch, i] { finishFrom(batch, i); },
                      .forAccountAuth = std::nullopt},
                     prompt.error());
    return false;
  }
  auto receipt = record->session->Send(ctx, command.ID, *prompt);
  if (!receipt) {
    settleFailedStep(
        record, batch,
        {.kind = "agent_input_failed", .forUpdate = recoverActive, .forAccountAuth = handedOver},
        receipt.error());
    return false;
  }
  batch.receipts[i] = *receipt;
  if (accountAuthChanged(generation)) {
    cancelBatchForAccountAuth(record, &batch, i, i + 1, i);
    return false;
  }
  const base::Context& startedCtx = updateGate_.isClosed() ? loopsCtx_ : ctx;
  if (base::Error err = backend_.NativeStarted(startedCtx, batch.executions[i])) {
    settleFailedStep(record, batch,
                     {.kind = "execution_native_start_rejected",
                      .forUpdate = recoverActive,
                      .forAccountAuth = handedOver},
                     err);
    return false;
  }
  if (accountAuthChanged(generation)) {
    cancelBatchForAccountAuth(record, &batch, i, i + 1, i);
    return false;
  }
  // The gate is not tested here: the input is with the agent and its start recorded,
  // so its acceptance is receipted whatever the update does.
  if (base::Error err = backend_.CommitBoundary(loopsCtx_, command.SessionID, command.BoundaryID,
                                                {command}, {batch.receipts[i]})) {
    settleFailedStep(
        record, batch,
        {.kind = "boundary_commit_failed", .forUpdate = nullptr, .forAccountAuth = handedOver},
        err);
    return false;
  }
  if (accountAuthChanged(generation)) {
    cancelBatchForAccountAuth(record, &batch, i, i + 1, i + 1);
    return false;
  }
  setBusy(command.SessionID, record, true);
  report(loopsCtx_, runningReport(command.SessionID, command.ID));
  appendHumanPrompt(command);
  return true;
}

}  // namespace workerapp
