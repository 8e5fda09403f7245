// Reopening the agent of a session that has no live one for the inputs collected at
// its turn boundary: prepare and claim the inputs, open the agent with the first one,
// receipt it, register the session and start its loop, which delivers the rest.
#include <functional>

#include "base/sprintf.h"
#include "base/text/strings.h"
#include "workerapp/runtime.h"
#include "workerapp/sessions/agent_open.h"
#include "workerapp/sessions/agent_turn.h"
#include "workerapp/sessions/reports.h"
#include "workercore/agent_factory.h"
#include "workercore/backend.h"
#include "workercore/boundary_preparation.h"
#include "workercore/errors.h"
#include "workercore/initial_receipt_session.h"
#include "workercore/session.h"

namespace workerapp {
namespace {

// The receipt of the prompt the agent was opened with; nullopt when the session does
// not offer one or its id is blank.
std::optional<workercore::NativeReceipt> initialReceipt(workercore::Session& session) {
  auto* receipts = dynamic_cast<workercore::initialReceiptSession*>(&session);
  if (receipts == nullptr) return std::nullopt;
  workercore::NativeReceipt receipt = receipts->InitialReceipt();
  if (base::TrimSpace(receipt.ID).empty()) return std::nullopt;
  return receipt;
}

}  // namespace

// Failures of Finish, RecoverUnknown and Report are dropped throughout: the backend
// client journals what it has not sent and replays it.
void Runtime::resumeBoundary(const base::Context& ctx, claimedBatch batch) {
  if (batch.commands.empty()) return;
  // Nothing is claimed yet: the backend delivers the inputs again. A resumption that
  // ends before the agent session takes the admitted context ends it with the admission.
  auto admitted = updateGate_.admit(ctx);
  if (!admitted) return;
  if (accountAuthChanged(batch.authGeneration)) {
    cancelBatchForAccountAuth(nullptr, &batch, 0, 0, 0);
    return;
  }
  bool inputsAccepted = false;
  if (!claimResumedBoundary(batch, admitted->context(), inputsAccepted)) return;
  if (updateGate_.isClosed()) {
    finishUpdateCancelled(batch);
    return;
  }
  const workercore::Command first = batch.commands.front();
  if (inputsAccepted) {
    for (workercore::ExecutionHandle& execution : batch.executions)
      (void)backend_.RecoverUnknown(ctx, execution);
    report(ctx, errorReport(first, "boundary_delivery_recovery_required",
                            "boundary input was already accepted before the native session was "
                            "recovered"));
    return;
  }
  if (accountAuthChanged(batch.authGeneration)) {
    cancelBatchForAccountAuth(nullptr, &batch, 0, 0, 0);
    return;
  }
  auto folder = prepareWorkingDirectory(first, workingRoots());
  if (!folder) {
    failBatch(batch, "work_dir_prepare_failed", folder.error());
    return;
  }
  auto prompt = promptWithAttachments(admitted->context(), first, downloader_, attachmentFolders());
  if (!prompt) {
    if (updateGate_.isClosed())
      finishUpdateCancelled(batch);
    else
      failBatch(batch, "attachment_download_failed", prompt.error());
    return;
  }
  workercore::Turn turn = turnFor(first, *folder, *prompt);
  turn.Prewarm = false;
  auto opened = openWithinDeadline(agents_, admitted->context(), turn, options_.AgentOpenTimeout);
  if (!opened) {
    for (workercore::ExecutionHandle& execution : batch.executions)
      settleUnopened(ctx, execution, opened.error());
    report(ctx, errorReport(first, "agent_start_failed", opened.error().message()));
    return;
  }
  auto record = std::make_shared<activeSession>(*opened, first.Tool, workerIDValue(),
                                                batch.authGeneration, /*busy=*/true);
  // The agent session keeps the admitted context for its whole life.
  record->openCancel = admitted->takeCancel();
  resumeOpenedBoundary(ctx, batch, record, *admitted);
}

// Prepares the boundary with the resume id as the previous turn's native session and
// claims the inputs; true when every input has its execution.
bool Runtime::claimResumedBoundary(claimedBatch& batch, const base::Context& admittedCtx,
                                   bool& inputsAccepted) {
  const workercore::Command first = batch.commands.front();
  // Settles a failed step: claims made so far are left to the backend once the gate
  // closed.
  auto settle = [&](std::string_view kind, const base::Error& err) {
    if (updateGate_.isClosed()) return;
    if (accountAuthChanged(batch.authGeneration)) {
      cancelBatchForAccountAuth(nullptr, &batch, 0, 0, 0);
      return;
    }
    failBatch(batch, kind, err);
  };
  workercore::Result previous;
  previous.NativeSessionID = first.ResumeID;
  auto prepared =
      backend_.PrepareBoundary(admittedCtx, first.Tool, first.BoundaryID, previous, batch.commands);
  if (prepared && !prepared->InputsAccepted && prepared->Commands.empty())
    prepared = base::Fail(base::New("boundary preparation returned no inputs"));
  if (!prepared) {
    settle("boundary_prepare_failed", prepared.error());
    return false;
  }
  inputsAccepted = prepared->InputsAccepted;
  if (!inputsAccepted) {
    batch.commands = std::move(prepared->Commands);
    batch.executions.assign(batch.commands.size(), std::nullopt);
  }
  auto claimed = receiveBoundaryInputs(admittedCtx, workerIDValue(), batch);
  if (claimed) return *claimed;
  settle("boundary_claim_failed", claimed.error());
  return false;
}

// From the opened agent to its registered session and running loop.
void Runtime::resumeOpenedBoundary(const base::Context& ctx, claimedBatch& batch,
                                   const std::shared_ptr<activeSession>& record,
                                   admission& admitted) {
  const workercore::Command first = batch.commands.front();
  workercore::ExecutionHandle& execution = batch.executions.front();
  // The first input reached the agent with the opening: only the backend can settle it.
  auto discardForUpdate = [&] {
    stopOpenedSessionForUpdate(record);
    (void)backend_.RecoverUnknown(loopsCtx_, execution);
  };
  // A failed receipting step by the one rule; otherwise the agent is stopped and
  // closed and the failure reported (after `otherwise`, when given).
  auto settleReceiptStep = [&](std::string_view kind, const base::Error& err,
                               const std::function<void()>& otherwise) {
    if (updateGate_.isClosed()) {
      discardForUpdate();
      return;
    }
    if (accountAuthChanged(batch.authGeneration)) {
      cancelBatchForAccountAuth(record, &batch, 0, 1, 0);
      return;
    }
    (void)stopWithinGrace(record);  // Stops and closes, once.
    if (otherwise) otherwise();
    report(ctx, errorReport(first, kind, err.message()));
  };
  if (updateGate_.isClosed()) {
    stopOpenedSessionForUpdate(record);
    (void)backend_.NativeStarted(loopsCtx_, execution);
    (void)backend_.RecoverUnknown(loopsCtx_, execution);
    finishFrom(batch, 1);
    return;
  }
  if (accountAuthChanged(batch.authGeneration)) {
    cancelBatchForAccountAuth(record, &batch, 0, 1, 0);
    return;
  }
  std::optional<workercore::NativeReceipt> receipt = initialReceipt(*record->session);
  if (!receipt) {
    (void)record->closeSession();
    for (workercore::ExecutionHandle& each : batch.executions)
      (void)backend_.RecoverUnknown(ctx, each);
    report(ctx, errorReport(first, "native_receipt_unavailable",
                            "resumed boundary input did not expose its initial native receipt"));
    return;
  }
  batch.receipts.assign(batch.commands.size(), {});
  batch.receipts[0] = *receipt;
  const base::Context& startedCtx = updateGate_.isClosed() ? loopsCtx_ : admitted.context();
  if (base::Error err = backend_.NativeStarted(startedCtx, execution)) {
    // No execution is finished: the backend refused its start.
    settleReceiptStep("execution_native_start_rejected", err, nullptr);
    return;
  }
  if (accountAuthChanged(batch.authGeneration)) {
    cancelBatchForAccountAuth(record, &batch, 0, 1, 0);
    return;
  }
  const base::Context& commitCtx = updateGate_.isClosed() ? loopsCtx_ : admitted.context();
  if (base::Error err = backend_.CommitBoundary(commitCtx, first.SessionID, first.BoundaryID,
                                                {first}, {batch.receipts[0]})) {
    settleReceiptStep("boundary_commit_failed", err,
                      [&] { (void)backend_.RecoverUnknown(ctx, execution); });
    return;
  }
  if (accountAuthChanged(batch.authGeneration)) {
    cancelBatchForAccountAuth(record, &batch, 0, 1, 1);
    return;
  }
  if (!installSessionIfUpdateOpen(first.SessionID, record, admitted)) {
    stopOpenedSessionForUpdate(record);
    if (updateGate_.isClosed()) {
      (void)backend_.RecoverUnknown(loopsCtx_, execution);
      return;
    }
    (void)backend_.RecoverUnknown(ctx, execution);
    report(ctx, errorReport(first, "session_already_active", "session already has a native agent"));
    return;
  }
  // A lock that landed since the last check may have been swept, and lifted, before
  // this record was installed: its generation must not stay live.
  if (accountAuthChanged(batch.authGeneration)) {
    cancelBatchForAccountAuth(record, &batch, 0, 1, 1);
    return;
  }
  reportStart(ctx, runningReport(first.SessionID, first.ID), first);
  startSessionLoop(first.SessionID, record, std::move(batch));
}

}  // namespace workerapp
