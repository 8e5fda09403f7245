// Inputs and stops for live sessions: queued to the session's loop, answered at once
// when there is none, or reopening the session when the input carries a resume id.
#include "base/system/log.h"
#include "base/text/duration.h"
#include "base/text/strings.h"
#include "workerapp/runtime.h"
#include "workerapp/sessions/reports.h"
#include "workercore/backend.h"
#include "workercore/backend_capabilities.h"

namespace workerapp {

void Runtime::send(const base::Context& ctx, claimedBatch batch) {
  if (batch.commands.empty()) return;
  if (updateGate_.isClosed()) {
    finishUpdateCancelled(batch);
    return;
  }
  const workercore::Command command = batch.commands.front();
  if (std::shared_ptr<activeSession> record = lookupSession(command.SessionID)) {
    const std::uint64_t generation = batch.authGeneration;
    auto accept = [this, &record, generation] {
      return generation == record->authGeneration && !accountAuthChanged(generation);
    };
    switch (record->enqueueControl(ctx, sessionControl{.batch = batch}, options_.ControlRoomWait,
                                   accept)) {
      case enqueueAnswer::Queued:
      case enqueueAnswer::Context:
        return;
      case enqueueAnswer::AuthLost:
        cancelBatchForAccountAuth(record, &batch, 0, 0, 0);
        return;
      case enqueueAnswer::Closed:
        failInput(ctx, batch, "session_not_active",
                  "cannot send input after the native session closed");
        return;
      case enqueueAnswer::Full:
        inputNotQueued(ctx, batch);
        return;
    }
    return;
  }
  if (base::TrimSpace(command.ResumeID).empty()) {
    failInput(ctx, batch, "session_not_active", "cannot send input without an active native agent");
    return;
  }
  if (batch.isBoundary()) {
    resumeBoundary(ctx, std::move(batch));
    return;
  }
  start(ctx, std::move(batch));
}

void Runtime::failInput(const base::Context& ctx, claimedBatch& batch, std::string_view errorType,
                        std::string_view message) {
  for (workercore::ExecutionHandle& execution : batch.executions)
    (void)backend_.Finish(ctx, execution, "failed");  // Journaled and replayed on failure.
  report(ctx, errorReport(batch.commands.front(), errorType, message));
}

// The session's loop took no input while this one waited for room: nothing of it
// reached the agent, and it is answered as not delivered rather than held any longer.
// No order is broken: the inputs queued are all older, and a newer one is queued only
// after this one was answered. A boundary's inputs are not claimed yet: a later poll
// hands them out again.
void Runtime::inputNotQueued(const base::Context& ctx, claimedBatch& batch) {
  const workercore::Command& command = batch.commands.front();
  const std::string waited = base::FormatDuration(options_.ControlRoomWait);
  base::Logf("quorbel-worker: input %s not delivered: native session %s took no input for %s",
             command.ID, command.SessionID, waited);
  if (batch.isBoundary()) return;
  failInput(ctx, batch, "agent_input_failed",
            "input not delivered: the agent took none of its queued inputs for " + waited);
}

void Runtime::stop(const base::Context& ctx, const workercore::Command& command) {
  std::shared_ptr<activeSession> record = lookupSession(command.SessionID);
  if (!record) {
    base::Logf("quorbel-worker: stop command %s has no active native session %s", command.ID,
               command.SessionID);
    answerStopAtOnce(ctx, command);
    return;
  }
  base::Logf("quorbel-worker: dispatching stop command %s to native session %s", command.ID,
             command.SessionID);
  // Queued before it is marked as coming: whatever ends the session from the mark on
  // (the agent failing under the stop, most of all) finds the stop and answers it.
  const enqueueAnswer answer = record->queueStop(command);
  // The loop takes the stop once it is free, but an input it hands to an agent that no
  // longer reads would hold it for ever: the stop reaches that agent first.
  if (record->markStopComing()) stopBehindInput(command.SessionID, record);
  if (answer != enqueueAnswer::Queued) answerStopAtOnce(ctx, command);
}

void Runtime::answerStopAtOnce(const base::Context& ctx, const workercore::Command& command) {
  // The session's loop may have left a backlog of events, which its answer must
  // follow: with a sender and a later poll, as waiting here would hold the poll.
  auto* queue = dynamic_cast<workercore::reportQueueBackend*>(&backend_);
  if (queue == nullptr) return report(ctx, stopReport(command));
  (void)queue->QueueReport(ctx, stopReport(command));  // Journalled, and replayed.
}

void Runtime::stopBehindInput(const std::string& sessionID,
                              const std::shared_ptr<activeSession>& record) {
  // Off the polling thread: an agent that neither reads nor takes the stop holds it
  // for the whole stop grace, and the poll must not wait that out.
  auto cut = [this, record] {
    auto [stopCtx, cancelStop] = withinStopGrace(loopsCtx_);
    record->stopBehindInput(stopCtx);
  };
  if (base::Error err = sessionLoops_.Start(cut)) {
    base::Logf("quorbel-worker: stopping native session %s from the polling thread: %v", sessionID,
               err);
    cut();
  }
}

void Runtime::finishUpdateCancelled(claimedBatch& batch) {
  for (workercore::ExecutionHandle& execution : batch.executions) {
    if (base::Error err = backend_.Finish(loopsCtx_, execution, "cancelled"))
      base::Logf("quorbel-worker: cancel claimed but never-started update execution: %v", err);
  }
}

void Runtime::report(const base::Context& ctx, const workercore::Report& report) {
  // The backend client journals a report before sending it and replays it.
  (void)backend_.Report(ctx, report);
}

}  // namespace workerapp
