// A session's events and the end of its turns: staging and promoting the assistant
// message, the terminal report or commit, and settling the turn's executions.
#include "base/concurrency/clock.h"
#include "base/system/log.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "workerapp/runtime.h"
#include "workerapp/sessions/human_prompt.h"
#include "workerapp/sessions/pending_batches.h"
#include "workerapp/sessions/reports.h"
#include "workerapp/sessions/untaken_inputs.h"
#include "workercore/backend.h"

namespace workerapp {
namespace {

std::string boundaryStopReason(const std::string& status) {
  if (status == "error") return "failed";
  if (status == "stopped") return "interrupted";
  return "completed";
}

workercore::Report terminalReport(const std::string& sessionID, const std::string& commandID,
                                  const workercore::Result& result) {
  workercore::Report report;
  report.SessionID = sessionID;
  report.CommandID = commandID;
  report.Status = result.Status;
  report.FinalResponse = result.Output;
  report.AgentTurnDurationMS = result.AgentTurnDurationMS;
  report.NativeSessionID = result.NativeSessionID;
  report.ExitCode = result.ExitCode;
  report.ErrorType = result.ErrorType;
  report.ErrorMessage = result.ErrorMessage;
  report.ErrorDetail = result.ErrorDetail;
  return report;
}

// A turn whose single present execution may take its report, outcome and staged
// message in one commit.
bool committableTurn(const sessionLoopState& state) {
  return state.current && !state.current->isBoundary() && state.current->executions.size() == 1 &&
         state.current->executions.front().has_value() && !state.stagingFailed;
}

}  // namespace

bool Runtime::promoteStaged(sessionLoopState& state) {
  if (state.stagedCommandID.empty()) return true;
  base::Error err = backend_.PromoteTerminalEvents(loopsCtx_, state.stagedCommandID);
  if (err) err = backend_.PromoteTerminalEvents(loopsCtx_, state.stagedCommandID);
  if (!err) {
    state.stagedCommandID.clear();
    return true;
  }
  base::Logf("quorbel-worker: staged terminal event promotion failed session=%s command=%s: %v",
             state.sessionID, state.stagedCommandID, err);
  state.stagingFailed = true;
  return false;
}

// Only the most recent assistant message of a plain turn is staged: anything after it
// publishes it first, which keeps the session's event order. The events between staged
// messages and promotions go in one append.
void Runtime::intermediateEvents(sessionLoopState& state,
                                 std::vector<workercore::SessionEvent> events) {
  const std::string lastCommandID =
      state.current && !state.current->commands.empty() ? state.current->commands.back().ID : "";
  const bool mayStage = !lastCommandID.empty() && !state.current->isBoundary();
  std::vector<workercore::SessionEvent> unstaged;
  for (workercore::SessionEvent& event : events) {
    // A staged message (one whose promotion failed included) is published after the
    // events before this one, as each went on its own.
    if (!state.stagedCommandID.empty()) {
      appendEvents(state, unstaged);
      (void)promoteStaged(state);  // A failure is logged and marked.
    }
    if (event.Type == "assistant_message" && mayStage && !state.stagingFailed) {
      appendEvents(state, unstaged);
      state.stagedCommandID = lastCommandID;
      if (base::Error err =
              backend_.StageTerminalEvent(loopsCtx_, state.sessionID, lastCommandID, event)) {
        base::Logf("quorbel-worker: canonical event stage failed session=%s type=%s: %v",
                   state.sessionID, event.Type, err);
        state.stagingFailed = true;
      }
      continue;
    }
    event.DeliveryDelay = sessionEventDeliveryDelay(backend_, state.sessionID, event);
    unstaged.push_back(std::move(event));
  }
  appendEvents(state, unstaged);
}

void Runtime::appendEvents(sessionLoopState& state, std::vector<workercore::SessionEvent>& events) {
  if (events.empty()) return;
  // The append waits only while the session's queue holds more than it may, which a
  // backend that does not answer prolongs: the session's stop or the shutdown ends that
  // wait, and the events are journalled by then.
  auto [appendCtx, cancel] = state.record->untilStopQueued(servingCtx_);
  base::Error err;
  if (auto* groups = dynamic_cast<workercore::sessionEventGroupBackend*>(&backend_)) {
    err = groups->AppendSessionEvents(appendCtx, state.sessionID, events);
  } else {
    for (const workercore::SessionEvent& event : events)
      err = base::Join(err, backend_.AppendSessionEvent(appendCtx, state.sessionID, event));
  }
  if (err && !appendCtx.Err())
    base::Logf("quorbel-worker: canonical event append failed session=%s events=%d: %v",
               state.sessionID, events.size(), err);
  events.clear();
}

loopStep Runtime::turnEnded(sessionLoopState& state, workercore::Result result, afterTurn next) {
  const bool ending = endsSession(result.Status);
  if (ending) {
    closedControl closed = state.record->closeControl(/*authenticationLost=*/false);
    // The agent ended while a stop waited for the loop, mostly because of that stop (an
    // agent that did not read its input is closed by it): the stop was asked for, so the
    // turn ends as stopped, whatever the agent's last result said.
    if (!closed.stops.empty()) {
      endStoppedSession(state, std::move(closed));
      return loopStep::End;
    }
    for (claimedBatch& batch : closed.batches) state.pending.push_back(std::move(batch));
    if (closed.authenticationLost) return accountAuthExit(state);
  } else if (state.record->accountAuthLost()) {
    return accountAuthExit(state);
  }
  const std::string outcome = turnOutcome(result.Status);
  if (!state.current && ending) {
    finishPendingBatches(state.pending, outcome);
    state.pending.clear();
    endSession(state);
    return loopStep::End;
  }
  // An input is answered by the turn that took it: those sent while this turn ran and
  // left for a later one wait for theirs. A session that ends settles them all.
  untakenInputs untaken = ending ? untakenInputs{} : setAsideUntaken(state, result);
  base::Logf("quorbel-worker: native session %s produced status %s", state.sessionID,
             result.Status);
  const std::string commandID = currentCommandID(state.current);
  setBusy(state.sessionID, state.record, false);
  bool committable = committableTurn(state);
  bool needsFinal = !base::TrimSpace(result.Output).empty() && !result.OutputEvented;
  if (!state.stagedCommandID.empty() &&
      (!committable || state.stagedCommandID != commandID || needsFinal) && !promoteStaged(state)) {
    committable = false;
    needsFinal = false;
  }
  const auto [committed, err] = sendTurnEnd(state, result, commandID, committable, needsFinal);
  if (err && servingCtx_.Err() && base::Is(err, base::ErrCanceled))
    base::Logf("quorbel-worker: terminal report left for the next start session=%s command=%s",
               state.sessionID, commandID);
  else if (err)
    base::Logf("quorbel-worker: terminal report failed session=%s command=%s status=%s: %v",
               state.sessionID, commandID, result.Status, err);
  settleTurn(state, result, commandID, committed);
  if (state.current && state.current->isBoundary() && !ending &&
      state.current->activeIndex + 1 < state.current->commands.size()) {
    // A stop cancels the boundary's inputs the agent has not been given.
    if (next == afterTurn::Stop) {
      finishFrom(*state.current, state.current->activeIndex + 1);
    } else {
      ++state.current->activeIndex;
      if (startBoundaryCommand(state.record, *state.current)) {
        (void)restoreUntaken(state, std::move(untaken));
        return loopStep::Wait;
      }
    }
  }
  state.current.reset();
  state.stagedCommandID.clear();
  state.stagingFailed = false;
  state.lastResult = std::move(result);
  if (ending) {
    finishPendingBatches(state.pending, outcome);
    state.pending.clear();
    endSession(state);
    return loopStep::End;
  }
  if (restoreUntaken(state, std::move(untaken))) {
    setBusy(state.sessionID, state.record, true);  // Their turn is still to come.
    return loopStep::Wait;
  }
  if (next == afterTurn::Stop) return loopStep::Wait;
  return nextBatch(state);
}

// The final answer, when needed, then the commit or the report. A backend that stages
// the answer and commits with one save gets both in one call. Either is journalled
// before it is sent, and follows the session's events: behind a backlog of them it is
// sent while the worker serves, and a shutdown leaves it in the journal for the next
// start rather than spend its grace on the backlog.
Runtime::turnEndSent Runtime::sendTurnEnd(sessionLoopState& state, const workercore::Result& result,
                                          const std::string& commandID, bool committable,
                                          bool needsFinal) {
  auto* groups = dynamic_cast<workercore::sessionEventGroupBackend*>(&backend_);
  const base::Context& ctx =
      groups != nullptr && groups->SessionEventsUnsent(state.sessionID) ? servingCtx_ : loopsCtx_;
  const workercore::Report report = terminalReport(state.sessionID, commandID, result);
  auto* together = dynamic_cast<workercore::terminalCommitWithEventBackend*>(&backend_);
  if (needsFinal && committable && together != nullptr) {
    state.stagedCommandID = commandID;
    workercore::TerminalEventCommit sent =
        together->CommitTerminalWithEvent(ctx, state.current->executions[0],
                                          turnOutcome(result.Status), report, finalMessage(result));
    if (!sent.Staging) return {.committed = true, .err = sent.Commit};
    finalMessageNotStaged(state, sent.Staging);
    return {.committed = false, .err = backend_.Report(ctx, report)};
  }
  if (needsFinal) committable = publishFinalMessage(ctx, state, result, commandID, committable);
  if (!committable) return {.committed = false, .err = backend_.Report(ctx, report)};
  return {.committed = true,
          .err = backend_.CommitTerminal(ctx, state.current->executions[0],
                                         turnOutcome(result.Status), report)};
}

workercore::SessionEvent Runtime::finalMessage(const workercore::Result& result) const {
  workercore::SessionEvent event;
  event.EventAt = base::FormatRFC3339Nano(clock_.Now());
  event.Actor = "assistant";
  event.Type = "assistant_message";
  event.Text = result.Output;
  return event;
}

// The turn's final answer could not be staged: it is published as it stands, and the
// turn is reported instead of committed.
void Runtime::finalMessageNotStaged(sessionLoopState& state, const base::Error& err) {
  base::Logf("quorbel-worker: canonical assistant event append failed session=%s: %v",
             state.sessionID, err);
  state.stagingFailed = true;
  (void)promoteStaged(state);
}

// Publishes the turn's final answer as an assistant message: staged for the commit
// when the turn is committable, else appended. Returns whether the turn is still
// committable.
bool Runtime::publishFinalMessage(const base::Context& ctx, sessionLoopState& state,
                                  const workercore::Result& result, const std::string& commandID,
                                  bool committable) {
  const workercore::SessionEvent event = finalMessage(result);
  if (!committable) {
    if (base::Error err = backend_.AppendSessionEvent(ctx, state.sessionID, event))
      base::Logf("quorbel-worker: canonical assistant event append failed session=%s: %v",
                 state.sessionID, err);
    return false;
  }
  state.stagedCommandID = commandID;
  base::Error err = backend_.StageTerminalEvent(ctx, state.sessionID, commandID, event);
  if (!err) return true;
  finalMessageNotStaged(state, err);
  return false;
}

// Settles the ended turn's executions. Failures are logged or ignored: the backend
// client journals and replays them.
void Runtime::settleTurn(sessionLoopState& state, const workercore::Result& result,
                         const std::string& commandID, bool committed) {
  const std::string outcome = turnOutcome(result.Status);
  auto finish = [&](workercore::ExecutionHandle& execution, const std::string& named) {
    if (base::Error err = backend_.Finish(loopsCtx_, execution, outcome))
      base::Logf("quorbel-worker: finish execution failed session=%s command=%s outcome=%s: %v",
                 state.sessionID, named, outcome, err);
  };
  if (state.joined) {
    for (workercore::ExecutionHandle& execution : state.joined->executions)
      finish(execution, commandID);
    state.joined.reset();
  }
  if (!state.current) return;
  claimedBatch& batch = *state.current;
  if (!batch.isBoundary()) {
    if (committed) return;
    for (workercore::ExecutionHandle& execution : batch.executions) finish(execution, commandID);
    return;
  }
  const std::size_t active = batch.activeIndex;
  if (active >= batch.commands.size() || active >= batch.executions.size()) return;
  const workercore::Command& command = batch.commands[active];
  const workercore::NativeReceipt receipt =
      active < batch.receipts.size() ? batch.receipts[active] : workercore::NativeReceipt{};
  if (base::Error err =
          backend_.FinishBoundary(loopsCtx_, state.sessionID, batch.commands.front().BoundaryID,
                                  command, receipt, boundaryStopReason(result.Status)))
    report(loopsCtx_, errorReport(command, "boundary_terminal_failed", err.message()));
  finish(batch.executions[active], command.ID);
  if (endsSession(result.Status)) finishFrom(batch, active + 1);
}

loopStep Runtime::nextBatch(sessionLoopState& state) {
  if (std::optional<workercore::Command> stop = drainPendingBatches(*state.record, state.pending))
    return stopActiveSession(state, *stop);
  // Copies polled before this session claimed their boundary are not begun again.
  std::erase_if(state.pending,
                [&](const claimedBatch& batch) { return state.claimed.holds(batch); });
  if (state.pending.empty()) return loopStep::Wait;
  claimedBatch next = std::move(state.pending.front());
  state.pending.erase(state.pending.begin());
  const bool begun = beginBatch(state.record, next, state.lastResult);
  state.claimed.note(next);
  if (begun) state.current = std::move(next);
  return loopStep::Wait;
}

}  // namespace workerapp
