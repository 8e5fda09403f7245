// Carrying out a "stop" command on a live session's loop. A stop is itself a deadline:
// the agent confirms it within the stop grace or its session is closed, which ends its
// process group; either way the stop is answered "stopped" and the session ends. Only
// the agent's own word that its turn was already over lets that turn end as it did,
// with its answer; the session then ends as a stop of an idle session ends it.
#include <optional>
#include <span>
#include <utility>

#include "base/concurrency/chan.h"
#include "base/system/log.h"
#include "workerapp/runtime.h"
#include "workerapp/sessions/reports.h"
#include "workercore/backend.h"
#include "workercore/errors.h"
#include "workercore/result.h"
#include "workercore/session.h"

namespace workerapp {
namespace {

// Adds what a later close of the control queue handed back to what an earlier one did.
void addClosed(closedControl& into, closedControl more) {
  for (claimedBatch& batch : more.batches) into.batches.push_back(std::move(batch));
  for (workercore::Command& stop : more.stops) into.stops.push_back(std::move(stop));
  into.authenticationLost = into.authenticationLost || more.authenticationLost;
}

}  // namespace

loopStep Runtime::stopActiveSession(sessionLoopState& state, const workercore::Command& stop) {
  base::Logf("quorbel-worker: interrupting native session %s for command %s", state.sessionID,
             stop.ID);
  auto [stopCtx, cancelStop] = withinStopGrace(loopsCtx_);
  closedControl closed;
  closed.stops.push_back(stop);
  // Each round stops the turn that runs. One the agent had ended by itself ends as it
  // did; inputs it took meanwhile make a later turn, which the next round stops.
  for (;;) {
    std::optional<workercore::Result> ownEnd = stopRunningTurn(state, stop, stopCtx);
    if (!ownEnd) break;
    base::Logf("quorbel-worker: native session %s had ended its turn before stop command %s",
               state.sessionID, stop.ID);
    // Nothing queued from now on is begun: the stop ends the session.
    addClosed(closed, state.record->closeControl(/*authenticationLost=*/false));
    if (turnEnded(state, std::move(*ownEnd), afterTurn::Stop) == loopStep::End) {
      // The turn's end closed the session itself; the stops are still owed answers.
      finishPendingBatches(closed.batches, "cancelled");
      answerStops(loopsCtx_, closed.stops);
      return loopStep::End;
    }
    if (!state.current) break;
  }
  addClosed(closed, state.record->closeControl(/*authenticationLost=*/false));
  endStoppedSession(state, std::move(closed));
  return loopStep::End;
}

std::optional<workercore::Result> Runtime::stopRunningTurn(sessionLoopState& state,
                                                           const workercore::Command& stop,
                                                           const base::Context& stopCtx) {
  base::Error err = state.record->stopAgent(stopCtx);
  if (base::Is(err, workercore::ErrTurnAlreadyOver)) {
    if (std::optional<workercore::Result> end = takeTurnEnd(state, stopCtx)) return end;
    err = base::Wrap(err, "its end did not come within the stop grace");
  }
  if (err) {
    base::Logf("quorbel-worker: native session %s did not take stop command %s, closing it: %v",
               state.sessionID, stop.ID, err);
    // The close ends the agent's process group, so the stop holds whatever the agent does.
    (void)state.record->closeSession();
  }
  // The interrupt went out: the end that follows confirms the stop, unless the agent
  // says it ended that turn by itself.
  return journalHeldResults(state, err ? nullptr : &stopCtx, ownTurnEnd::Kept).endedByItself;
}

std::optional<workercore::Result> Runtime::takeTurnEnd(sessionLoopState& state,
                                                       const base::Context& ctx) {
  const std::shared_ptr<base::Chan<workercore::Result>> results = state.record->session->Results();
  for (;;) {
    // A result already there is taken however late: the grace bounds only the wait.
    base::Result<std::optional<workercore::Result>> received = results->Recv(ctx);
    if (!received || !*received) return std::nullopt;
    std::optional<workercore::Result>& result = *received;
    if (!result->Event) return std::move(result);
    if (std::optional<workercore::Result> end = readyEvents(state, std::move(*result->Event)))
      return end;
  }
}

base::Error Runtime::stopAndClose(const std::shared_ptr<activeSession>& record,
                                  const base::Context& stopCtx) {
  base::Error err = record->stopForAccountAuth(stopCtx);
  // Another thread's run of the stop outlasted stopCtx: the close ends the agent now.
  if (err && stopCtx.Err()) (void)record->closeSession();
  return err;
}

base::Error Runtime::stopWithinGrace(const std::shared_ptr<activeSession>& record) {
  auto [stopCtx, cancelStop] = withinStopGrace(loopsCtx_);
  return stopAndClose(record, stopCtx);
}

std::pair<base::Context, base::ScopedCancel> Runtime::withinStopGrace(const base::Context& ctx) {
  return base::Scoped(base::WithTimeout(
      ctx,
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.SessionStopGrace)));
}

void Runtime::endStoppedSession(sessionLoopState& state, closedControl closed) {
  // A later authentication loss neither stops nor closes this agent again.
  state.record->markStopped();
  (void)promoteStaged(state);  // A failure is logged and marked; the stop goes on.
  for (claimedBatch& batch : closed.batches) state.pending.push_back(std::move(batch));
  std::span<const workercore::Command> unanswered(closed.stops);
  if (closed.authenticationLost) {
    finishSessionForAccountAuth(state);
    (void)state.record->closeSession();  // The once-only stop was spent on the stop above.
  } else {
    setBusy(state.sessionID, state.record, false);
    workercore::Report stopped;
    stopped.SessionID = state.sessionID;
    stopped.CommandID = currentCommandID(state.current);
    stopped.Status = "stopped";
    if (base::Error err = backend_.Report(loopsCtx_, stopped))
      base::Logf("quorbel-worker: stop report failed session=%s command=%s: %v", state.sessionID,
                 stopped.CommandID, err);
    if (!unanswered.empty()) unanswered = unanswered.subspan(1);  // That report answers the first.
    settleStoppedTurn(state);
    finishPendingBatches(state.pending, "cancelled");
    state.pending.clear();
    endSession(state);
  }
  answerStops(loopsCtx_, unanswered);
}

void Runtime::answerStops(const base::Context& ctx, std::span<const workercore::Command> stops) {
  for (const workercore::Command& stop : stops) report(ctx, stopReport(stop));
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
