// Starting a session: the working folder, the attachments, opening the agent, and
// settling the claimed execution at whichever point the start ends.
#include <chrono>

#include "base/concurrency/clock.h"
#include "base/system/log.h"
#include "workerapp/runtime.h"
#include "workerapp/sessions/agent_open.h"
#include "workerapp/sessions/agent_turn.h"
#include "workerapp/sessions/human_prompt.h"
#include "workerapp/sessions/reports.h"
#include "workercore/agent_factory.h"
#include "workercore/backend.h"
#include "workercore/backend_capabilities.h"
#include "workercore/errors.h"
#include "workercore/session.h"
#include "workercore/turn.h"

namespace workerapp {

// Failures of Finish, RecoverUnknown, Report and NativeStarted (outside the checked
// native start) are dropped throughout: the backend client journals what it has not
// sent and replays it.
void Runtime::start(const base::Context& ctx, claimedBatch batch) {
  if (batch.commands.empty()) return;
  const workercore::Command command = batch.commands.front();
  if (command.SessionID.empty()) return;
  // A start that ends before an agent session took over the admitted context ends it
  // with the admission, so failed starts leave no registration on the run context.
  auto admitted = updateGate_.admit(ctx);
  if (!admitted) {
    finishUpdateCancelled(batch);
    return;
  }
  workercore::ExecutionHandle& handle = batch.executions.front();
  if (accountAuthChanged(batch.authGeneration)) {
    (void)backend_.Finish(loopsCtx_, handle, "cancelled");
    return;
  }
  if (sessionAlreadyActive(ctx, command, handle)) return;
  auto folder = prepareWorkingDirectory(command, workingRoots());
  if (!folder) {
    (void)backend_.Finish(ctx, handle, "failed");
    report(ctx, errorReport(command, "work_dir_prepare_failed", folder.error().message()));
    return;
  }
  const base::Context& admittedCtx = admitted->context();
  auto prompt = promptWithAttachments(admittedCtx, command, downloader_, attachmentFolders());
  if (!prompt) {
    (void)backend_.Finish(ctx, handle, "failed");
    report(ctx, errorReport(command, "attachment_download_failed", prompt.error().message()));
    return;
  }
  auto opened = openWithinDeadline(agents_, admittedCtx, turnFor(command, *folder, *prompt),
                                   options_.AgentOpenTimeout);
  if (!opened) {
    openFailed(ctx, command, handle, opened.error());
    return;
  }
  auto record = std::make_shared<activeSession>(*opened, command.Tool, workerIDValue(),
                                                batch.authGeneration, !command.Prewarm);
  record->openedExecutionID = handle ? handle->ID : "";
  // The agent session keeps the admitted context for its whole life.
  record->openCancel = admitted->takeCancel();
  if (!openedSessionSettled(ctx, batch, record, *admitted)) return;
  installedSessionStarts(ctx, std::move(batch), record);
}  // The admission is released here, after the loop started.

bool Runtime::sessionAlreadyActive(const base::Context& ctx, const workercore::Command& command,
                                   workercore::ExecutionHandle& handle) {
  std::shared_ptr<activeSession> live = lookupSession(command.SessionID);
  if (!live) return false;
  // A re-polled start yields a copy of the execution the live session runs: that one
  // is left alone. Any other execution would otherwise stay claimed for ever.
  if (handle && handle->ID != live->openedExecutionID) (void)backend_.Finish(ctx, handle, "failed");
  report(ctx, errorReport(command, "session_already_active", "session already has a native agent"));
  return true;
}

void Runtime::openFailed(const base::Context& ctx, const workercore::Command& command,
                         workercore::ExecutionHandle& handle, const base::Error& err) {
  settleUnopened(ctx, handle, err);
  report(ctx, errorReport(command, "agent_start_failed", err.message()));
}

void Runtime::settleUnopened(const base::Context& ctx, workercore::ExecutionHandle& handle,
                             const base::Error& err) {
  const bool closed = updateGate_.isClosed();
  // Setup rejected means the prompt never reached an agent, so the outcome is known.
  const bool rejected = base::Is(err, workercore::ErrAgentSetupRejected);
  if (closed && rejected)
    (void)backend_.Finish(loopsCtx_, handle, "cancelled");
  else if (closed)
    (void)backend_.RecoverUnknown(loopsCtx_, handle);
  else if (rejected)
    (void)backend_.Finish(ctx, handle, "failed");
  else
    (void)backend_.RecoverUnknown(ctx, handle);
}

// The steps between opening the agent and installing its record; true when the record
// is installed, false when the start was settled here.
bool Runtime::openedSessionSettled(const base::Context& ctx, claimedBatch& batch,
                                   const std::shared_ptr<activeSession>& record,
                                   admission& admitted) {
  const workercore::Command& command = batch.commands.front();
  workercore::ExecutionHandle& handle = batch.executions.front();
  if (updateGate_.isClosed()) {
    stopOpenedSessionForUpdate(record);
    if (!command.Prewarm) (void)backend_.NativeStarted(loopsCtx_, handle);
    settleForClosedGate(handle, command.Prewarm);
    return false;
  }
  if (accountAuthChanged(batch.authGeneration)) {
    cancelOpenedForAccountAuth(record, batch);
    return false;
  }
  const base::Context startedCtx = updateGate_.isClosed() ? loopsCtx_ : admitted.context();
  if (base::Error err = backend_.NativeStarted(startedCtx, handle)) {
    if (updateGate_.isClosed()) {
      stopOpenedSessionForUpdate(record);
      (void)backend_.RecoverUnknown(loopsCtx_, handle);
    } else if (accountAuthChanged(batch.authGeneration)) {
      cancelOpenedForAccountAuth(record, batch);
    } else {
      (void)stopWithinGrace(record);
      report(ctx, errorReport(command, "execution_native_start_rejected", err.message()));
    }
    return false;
  }
  if (accountAuthChanged(batch.authGeneration)) {
    cancelOpenedForAccountAuth(record, batch);
    return false;
  }
  if (installSessionIfUpdateOpen(command.SessionID, record, admitted)) {
    // A lock that landed since the last check may have been swept, and lifted, before
    // this record was installed: its generation must not stay live.
    if (!accountAuthChanged(batch.authGeneration)) return true;
    cancelOpenedForAccountAuth(record, batch);
    return false;
  }
  stopOpenedSessionForUpdate(record);
  if (updateGate_.isClosed()) {
    settleForClosedGate(handle, command.Prewarm);
    return false;
  }
  // Another start installed a record for the same session meanwhile.
  (void)backend_.RecoverUnknown(ctx, handle);
  report(ctx, errorReport(command, "session_already_active", "session already has a native agent"));
  return false;
}

// A prewarm delivered nothing, so it is cancelled; otherwise the prompt may have
// reached the agent and only the backend can settle it.
void Runtime::settleForClosedGate(workercore::ExecutionHandle& handle, bool prewarm) {
  if (prewarm) {
    (void)backend_.Finish(loopsCtx_, handle, "cancelled");
    return;
  }
  (void)backend_.RecoverUnknown(loopsCtx_, handle);
}

void Runtime::cancelOpenedForAccountAuth(const std::shared_ptr<activeSession>& record,
                                         claimedBatch& batch) {
  // The first prompt went in with the opening, unless the turn was a prewarm.
  std::size_t unknownEnd = batch.commands.front().Prewarm ? 0 : 1;
  cancelBatchForAccountAuth(record, &batch, 0, unknownEnd, 0);
}

void Runtime::installedSessionStarts(const base::Context& ctx, claimedBatch batch,
                                     const std::shared_ptr<activeSession>& record) {
  const workercore::Command command = batch.commands.front();
  // The prompt goes out with the start's report; a prewarm, which finishes next,
  // publishes none.
  if (nativeStartProjectsRunning(batch.executions.front(), command))
    appendHumanPrompt(command);
  else
    reportStart(ctx, startupReport(command, record->workerID), command);
  if (command.Prewarm) {
    (void)backend_.Finish(ctx, batch.executions.front(), "succeeded");
    batch = claimedBatch{};
  }
  startSessionLoop(command.SessionID, record, std::move(batch));
}

bool Runtime::installSessionIfUpdateOpen(const std::string& sessionID,
                                         const std::shared_ptr<activeSession>& record,
                                         admission& admitted) {
  // The gate's lock first, then ours: no session enters once an update closed it.
  return updateGate_.whileOpen([&] {
    {
      std::lock_guard lock(mu_);
      if (!sessions_.try_emplace(sessionID, record).second) return false;
    }
    // A close from now on finds the session registered and stops it through its loop;
    // ending its context as well would end the agent before it confirmed that stop.
    admitted.keepContextPastClose();
    return true;
  });
}

void Runtime::stopOpenedSessionForUpdate(const std::shared_ptr<activeSession>& record) {
  auto [stopCtx, cancel] = base::Scoped(
      base::WithTimeout(loopsCtx_, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       options_.UpdateDiscardStopTimeout)));
  if (base::Error err = record->session->Stop(stopCtx))
    base::Logf("quorbel-worker: stop unregistered native Session after update gate closed: %v",
               err);
  if (base::Error err = record->closeSession())
    base::Logf("quorbel-worker: close unregistered native Session after update gate closed: %v",
               err);
}

std::optional<workercore::SessionEvent> Runtime::humanPrompt(const workercore::Command& command) {
  std::optional<workercore::SessionEvent> event = humanPromptEvent(command, clock_.Now());
  if (event) event->DeliveryDelay = sessionEventDeliveryDelay(backend_, command.SessionID, *event);
  return event;
}

void Runtime::appendHumanPrompt(const workercore::Command& command) {
  if (std::optional<workercore::SessionEvent> event = humanPrompt(command))
    appendPromptEvent(command, *event);
}

void Runtime::appendPromptEvent(const workercore::Command& command,
                                const workercore::SessionEvent& event) {
  if (base::Error err = backend_.AppendSessionEvent(loopsCtx_, command.SessionID, event))
    base::Logf("quorbel-worker: canonical user event append failed session=%s command=%s: %v",
               command.SessionID, command.ID, err);
}

void Runtime::reportStart(const base::Context& ctx, const workercore::Report& started,
                          const workercore::Command& command) {
  std::optional<workercore::SessionEvent> event = humanPrompt(command);
  auto* together = dynamic_cast<workercore::reportWithEventBackend*>(&backend_);
  if (!event || together == nullptr) {
    report(ctx, started);
    if (event) appendPromptEvent(command, *event);
    return;
  }
  // Journaled together before either request: a worker that dies while the report is
  // on the wire still owes the prompt's event, and sends it after a restart. The
  // prompt goes under the context that never ends, and the report with it.
  if (base::Error err = together->ReportWithEvent(loopsCtx_, started, *event))
    base::Logf("quorbel-worker: startup report with user event failed session=%s command=%s: %v",
               command.SessionID, command.ID, err);
}

}  // namespace workerapp
