// The session's loop: one thread per live session that waits, with no priority among
// them, for the agent's next result, a control item, a stop, the loss of the account
// authentication and an update interruption, and hands each to its step.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/concurrency/chan.h"
#include "base/concurrency/context.h"
#include "base/concurrency/select.h"
#include "base/system/log.h"
#include "workerapp/runtime.h"
#include "workerapp/sessions/pending_batches.h"
#include "workercore/backend.h"
#include "workercore/initial_receipt_session.h"
#include "workercore/result.h"
#include "workercore/session.h"

namespace workerapp {
namespace {

// The start's prompt went to the agent with its open; its receipt tells the turn that
// took it from a later one. A boundary batch carries its receipts already.
void receiptOpeningPrompt(claimedBatch& batch, workercore::Session& session) {
  if (batch.isBoundary() || !batch.receipts.empty()) return;
  auto* receipts = dynamic_cast<workercore::initialReceiptSession*>(&session);
  if (receipts == nullptr) return;
  batch.receipts.assign(batch.commands.size(), {});
  batch.receipts.front() = receipts->InitialReceipt();
}

// What one append carries at most of the events the driver has ready: the events
// move from the driver's results into the group, so the bound keeps each append, its
// save and its batches of a usual size rather than the worker's memory.
constexpr std::size_t kEventGroupMaxEvents = 128;
constexpr std::size_t kEventGroupMaxBytes = 1 << 20;

std::size_t textBytesOf(const workercore::SessionEvent& event) {
  return event.Text.size() + event.ToolName.size() + event.Status.size();
}

bool typedByAPerson(const claimedBatch& batch) {
  for (const workercore::Command& command : batch.commands)
    if (command.PromptOrigin == "human_chat_v1") return true;
  return false;
}

}  // namespace

void Runtime::startSessionLoop(const std::string& sessionID, std::shared_ptr<activeSession> record,
                               claimedBatch batch) {
  // Kept apart from the thread, so that a loop that cannot start leaves it here.
  auto work = std::make_shared<claimedBatch>(std::move(batch));
  base::Error err = sessionLoops_.Start([this, sessionID, record, work] {
    sessionLoop(sessionID, record, std::move(*work));
    record->done.Fire();
  });
  if (!err) return;
  base::Logf("quorbel-worker: session loop not started session=%s: %v", sessionID, err);
  endUnloopedSession(sessionID, record, *work);
}

// Nothing would read the results of a session without a loop: its agent is stopped
// and closed, and the backend settles what may have reached it.
void Runtime::endUnloopedSession(const std::string& sessionID,
                                 const std::shared_ptr<activeSession>& record,
                                 claimedBatch& batch) {
  removeSession(sessionID, record);
  answerStops(loopsCtx_, record->closeControl(/*authenticationLost=*/false).stops);
  {
    auto [stopCtx, cancel] = base::Scoped(base::WithTimeout(
        loopsCtx_, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       options_.UpdateDiscardStopTimeout)));
    (void)record->session->Stop(stopCtx);  // Close ends the agent whatever Stop did.
  }
  (void)record->closeSession();
  for (std::size_t i = batch.firstUnsettled(); i < batch.executions.size(); ++i)
    if (batch.executions[i]) (void)backend_.RecoverUnknown(loopsCtx_, batch.executions[i]);
  record->done.Fire();
}

void Runtime::sessionLoop(const std::string& sessionID,
                          const std::shared_ptr<activeSession>& record, claimedBatch batch) {
  sessionLoopState state;
  state.sessionID = sessionID;
  state.record = record;
  if (!batch.commands.empty()) {
    receiptOpeningPrompt(batch, *record->session);
    state.claimed.note(batch);
    state.current = std::move(batch);
  }
  while (waitForSessionWork(state) == loopStep::Wait) {
  }
}

loopStep Runtime::waitForSessionWork(sessionLoopState& state) {
  activeSession& record = *state.record;
  std::optional<workercore::Result> result;
  std::optional<sessionControl> item;
  std::optional<workercore::Command> stop;
  std::optional<sessionUpdateInterrupt> interrupt;
  base::RecvCase<workercore::Result> resultCase(record.session->Results(), &result);
  base::RecvCase<sessionControl> controlCase(record.control, &item);
  base::RecvCase<workercore::Command> stopCase(record.stops, &stop);
  base::SignalCase lostCase(record.authLock);
  base::RecvCase<sessionUpdateInterrupt> interruptCase(record.updateInterrupt, &interrupt);
  base::DoneCase abandonCase(loopsCtx_);
  auto fired =
      base::Select(resultCase, controlCase, stopCase, lostCase, interruptCase, abandonCase);
  if (!fired || *fired == 5) {
    abandonSession(state);
    return loopStep::End;
  }
  switch (*fired) {
    case 0:
      return agentResult(state, std::move(result));
    case 1:
      record.giveRoom();
      // The queue itself is never closed (closing only refuses new items), so an item
      // is always there.
      if (!item) return loopStep::Wait;
      return controlItem(state, std::move(*item));
    case 2:
      if (!stop) return loopStep::Wait;  // Never closed either.
      return stopActiveSession(state, *stop);
    case 3:
      return accountAuthExit(state);
    default:
      if (!interrupt) return loopStep::Wait;
      return updateInterruption(state, *interrupt);
  }
}

loopStep Runtime::agentResult(sessionLoopState& state, std::optional<workercore::Result> result) {
  if (!result) {
    result.emplace();
    result->Status = "error";
    result->ErrorType = "agent_result_stream_closed";
    result->ErrorMessage = "native agent result stream closed";
  }
  if (result->Event) {
    std::optional<workercore::Result> end = readyEvents(state, std::move(*result->Event));
    if (!end) return loopStep::Wait;
    result = std::move(end);
  }
  if (result->Status.empty()) result->Status = "idle";
  return turnEnded(state, std::move(*result));
}

std::optional<workercore::Result> Runtime::readyEvents(sessionLoopState& state,
                                                       workercore::SessionEvent first) {
  std::vector<workercore::SessionEvent> events;
  std::size_t bytes = textBytesOf(first);
  events.push_back(std::move(first));
  std::optional<workercore::Result> end;
  base::Chan<workercore::Result>& results = *state.record->session->Results();
  while (events.size() < kEventGroupMaxEvents && bytes < kEventGroupMaxBytes) {
    // Nothing ready, or the results ended: the loop's next wait takes that end.
    auto taken = results.TryRecv();
    if (!taken || !*taken) break;
    workercore::Result& result = **taken;
    if (!result.Event) {
      end = std::move(result);
      break;
    }
    bytes += textBytesOf(*result.Event);
    events.push_back(std::move(*result.Event));
  }
  intermediateEvents(state, std::move(events));
  return end;
}

loopStep Runtime::controlItem(sessionLoopState& state, sessionControl item) {
  if (state.record->accountAuthLost()) {
    if (item.batch) addPendingBatch(state.pending, std::move(*item.batch));
    return accountAuthExit(state);
  }
  // A stop asked for meanwhile goes first: the batch is not begun, and ends with the
  // session.
  if (std::optional<workercore::Command> stop = state.record->takeStop()) {
    if (item.batch) addPendingBatch(state.pending, std::move(*item.batch));
    return stopActiveSession(state, *stop);
  }
  if (!item.batch || item.batch->commands.empty()) return loopStep::Wait;
  claimedBatch batch = std::move(*item.batch);
  // A copy polled before this session claimed the boundary: the boundary is its own.
  if (state.claimed.holds(batch)) return loopStep::Wait;
  // A boundary is prepared with the previous turn's result, so it waits for one.
  if (batch.isBoundary() && (state.current || !state.lastResult)) {
    addPendingBatch(state.pending, std::move(batch));
    return loopStep::Wait;
  }
  // The staged assistant message is published before the person's message.
  if (typedByAPerson(batch)) (void)promoteStaged(state);
  const bool begun = beginBatch(state.record, batch, state.lastResult);
  state.claimed.note(batch);
  if (!begun) return loopStep::Wait;
  if (!state.current) {
    state.current = std::move(batch);
  } else if (state.current->isBoundary()) {
    if (state.joined)
      appendBatch(*state.joined, std::move(batch));
    else
      state.joined = std::move(batch);
  } else {
    // The turn that takes them settles them: the running one for an agent that joins
    // them to it, a later one for an agent that answers the running prompt first.
    appendBatch(*state.current, std::move(batch));
  }
  return loopStep::Wait;
}

loopStep Runtime::accountAuthExit(sessionLoopState& state) {
  (void)stopWithinGrace(state.record);  // Closes the session too.
  (void)journalHeldResults(state, /*confirmation=*/nullptr, ownTurnEnd::Stopped);
  (void)promoteStaged(state);
  finishSessionForAccountAuth(state);
  return loopStep::End;
}

loopStep Runtime::updateInterruption(sessionLoopState& state,
                                     const sessionUpdateInterrupt& request) {
  updateStop stopped =
      stopSessionForUpdate(state, request, [this, &state] { return promoteStaged(state); });
  // The slot has room for the one reply; an incomplete request has no slot.
  if (request.done) (void)request.done->TrySend(stopped.failure);
  if (!stopped.failure || stopped.sessionEnded) return loopStep::End;
  return loopStep::Wait;
}

// The runtime is going away after its grace: its context has ended, so nothing can be
// sent any more; the backend client's journal keeps what is outstanding.
void Runtime::abandonSession(sessionLoopState& state) {
  // The journal keeps the stops' answers until the next run sends them, and the events
  // already taken from the agent too.
  answerStops(loopsCtx_, state.record->closeControl(/*authenticationLost=*/false).stops);
  // Closed first: a closed driver hands on what it holds and then ends its results.
  (void)state.record->closeSession();
  (void)journalHeldResults(state, /*confirmation=*/nullptr, ownTurnEnd::Stopped);
  endSession(state);
}

void Runtime::endSession(sessionLoopState& state) {
  removeSession(state.sessionID, state.record);
  (void)state.record->closeSession();  // A close failure changes nothing here.
}

}  // namespace workerapp
