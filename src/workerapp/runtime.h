// The worker's main loop: registers, watches the account authentication, polls the
// backend once per interval, claims and dispatches commands, and owns the registry of
// live agent sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"
#include "base/concurrency/owned_threads.h"
#include "base/error.h"
#include "workerapp/config.h"
#include "workerapp/folders/attachments.h"
#include "workerapp/folders/working_directory.h"
#include "workerapp/sessions/active_session.h"
#include "workerapp/sessions/claimed_batch.h"
#include "workerapp/sessions/failed_step.h"
#include "workerapp/sessions/session_loop_state.h"
#include "workerapp/shutdown_grace.h"
#include "workerapp/update/update_admission_gate.h"
#include "workercore/backend_capabilities.h"

namespace base {
class Clock;
template <class T>
class Chan;
}  // namespace base
namespace workercore {
class AgentFactory;
class Backend;
class OwnershipClaimBackend;
struct Command;
struct Report;
}  // namespace workercore

namespace workerapp {

class Runtime;

// Builds a runtime: applies the configuration's defaults, sets the mode and the
// draining flag, and makes an empty registry and an open update gate. Does no I/O but
// reading the current folder when Root is empty. The backend and the factory must
// outlive the runtime: its destruction joins the session loops that use them.
std::unique_ptr<Runtime> New(Config config, workercore::Backend& backend,
                             workercore::AgentFactory& agents, RuntimeOptions options = {});

class Runtime {
 public:
  Runtime(Config config, workercore::Backend& backend, workercore::AgentFactory& agents,
          RuntimeOptions options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Closes what sessions remain and joins the session loops: it waits until the
  // shutdown's grace runs out (LoopShutdownGrace from the end of Run's context, or from
  // now when that has not begun) for them to end by themselves, then tells them to
  // abandon their work and joins them.
  ~Runtime();

  // Runs until ctx ends (returning its cause), registration fails, the account
  // authentication is locked (ErrWorkerAuthenticationFailed) or the backend rejects
  // the worker's connection (that rejection). Call once, from one thread. On return
  // every live session has been stopped and closed and every profile refresh has
  // ended; the session loops end on their own as their results stop. The end of ctx
  // starts the shutdown's grace at once: a request still held past it (a report on the
  // polling thread) is abandoned, so Run returns within about the grace.
  base::Error Run(const base::Context& ctx);

  // The worker id registration returned; empty before.
  std::string workerIDValue() const;
  // The live session ids, sorted.
  std::vector<std::string> liveSessionIDs() const;
  // The record of a live session, or null.
  std::shared_ptr<activeSession> lookupSession(const std::string& sessionID) const;
  updateAdmissionGate& updateGate() { return updateGate_; }

  // The Manager's control operations ("status", "prepare_drain", "commit_drain",
  // "abort_drain", "interrupt_for_update"), the control channel's handler. Fails with
  // "control runtime identity mismatch" when the expected runtime id is empty or not
  // this runtime's, and with the operation's fixed failure texts; everything that goes
  // wrong after an interruption closed the gate is a not-ready reply instead. Safe from
  // several threads at once; the interruption blocks until ctx ends at most.
  base::Result<nlohmann::json> ControlContext(const base::Context& ctx, std::string_view operation,
                                              std::string_view transitionID,
                                              std::string_view expectedRuntimeID);

  // Registry operations for the session loop and the update interruption; each takes
  // the runtime's lock and touches only the registry.
  void setBusy(const std::string& sessionID, const std::shared_ptr<activeSession>& record,
               bool flag);
  // True when the id still mapped to this very record, which is now gone.
  bool removeSession(const std::string& sessionID, const std::shared_ptr<activeSession>& record);
  // The live ids and the ownership-claim ids (the same list while draining, else none).
  std::pair<std::vector<std::string>, std::vector<std::string>> pollSessionIDs() const;
  // Empties the registry, then stops and closes every session that was in it; the
  // stops together take at most the options' LoopShutdownGrace.
  void closeSessions();
  // Removes and ends every session opened in `generation` or earlier, settling the
  // batches still queued for them as cancelled for authentication loss.
  void closeSessionsThroughAuthGeneration(std::uint64_t generation);

  // The account-authentication state as the runtime reads it.
  workercore::AccountAuthStatus accountAuthState();
  // Locked, or in a generation other than `generation`.
  bool accountAuthChanged(std::uint64_t generation);

 private:
  // Run's parts (runtime.cpp).
  base::Error registerWorker(const base::Context& runCtx);
  base::Error pollPass(const base::Context& runCtx, const base::Context& sessionCtx);
  base::Result<std::vector<workercore::Command>> pollCommands(const base::Context& ctx);
  base::Error dispatchGroups(const base::Context& runCtx, const base::Context& sessionCtx,
                             const std::vector<workercore::Command>& commands,
                             std::uint64_t generation);
  // Waits for the duration or the end of ctx; true when the duration ran out.
  bool sleep(const base::Context& ctx, std::chrono::nanoseconds duration);
  void endRun();

  // Dispatch (runtime_dispatch.cpp).
  void receiveAndDispatch(const base::Context& ctx,
                          const std::vector<workercore::Command>& commands,
                          std::uint64_t generation);
  void dispatch(const base::Context& ctx, claimedBatch batch);
  // What one profile refresh runs with.
  struct profileRefreshRequest {
    base::Context ctx;
    std::string workerID;
    std::vector<std::string> profileIDs;  // Empty: every profile.
  };
  // Runs the refresh on the refresh thread, or queues it behind the one running.
  void refreshAgentProfiles(const base::Context& ctx, const workercore::Command& command);
  // The refresh thread: runs the request, then whatever was queued meanwhile.
  void runProfileRefreshes(profileRefreshRequest request);
  void stopForWorkerAdmissionRejection(const base::Error& rejection);
  void stopSessionsOnAccountAuthLock(
      const base::Context& runCtx,
      const std::shared_ptr<base::Chan<workercore::AccountAuthLockSignal>>& events,
      const base::CancelCauseFunc& cancelRun);

  // Session start (session_start.cpp).
  void start(const base::Context& ctx, claimedBatch batch);
  bool openedSessionSettled(const base::Context& ctx, claimedBatch& batch,
                            const std::shared_ptr<activeSession>& record, admission& admitted);
  void installedSessionStarts(const base::Context& ctx, claimedBatch batch,
                              const std::shared_ptr<activeSession>& record);
  void openFailed(const base::Context& ctx, const workercore::Command& command,
                  workercore::ExecutionHandle& handle, const base::Error& err);
  // Settles an execution whose agent failed to open: finished when the setup was
  // rejected (no agent process started), else handed to recovery.
  void settleUnopened(const base::Context& ctx, workercore::ExecutionHandle& handle,
                      const base::Error& err);
  void cancelOpenedForAccountAuth(const std::shared_ptr<activeSession>& record,
                                  claimedBatch& batch);
  bool sessionAlreadyActive(const base::Context& ctx, const workercore::Command& command,
                            workercore::ExecutionHandle& handle);
  // Enters the record unless the gate has closed or the session has one; once entered,
  // the gate's close no longer ends the context of the admission it was opened under.
  bool installSessionIfUpdateOpen(const std::string& sessionID,
                                  const std::shared_ptr<activeSession>& record,
                                  admission& admitted);
  void stopOpenedSessionForUpdate(const std::shared_ptr<activeSession>& record);
  void settleForClosedGate(workercore::ExecutionHandle& handle, bool prewarm);
  // The user's prompt event of the command with its delivery delay; nullopt when the
  // command calls for none.
  std::optional<workercore::SessionEvent> humanPrompt(const workercore::Command& command);
  void appendHumanPrompt(const workercore::Command& command);
  void appendPromptEvent(const workercore::Command& command, const workercore::SessionEvent& event);
  // The report of an agent that started (a start, a reopening, a resumed boundary)
  // and, when the command calls for it, the user's prompt event: journaled together
  // when the backend offers workercore::reportWithEventBackend.
  void reportStart(const base::Context& ctx, const workercore::Report& started,
                   const workercore::Command& command);

  // Inputs and stops (session_input.cpp).
  void send(const base::Context& ctx, claimedBatch batch);
  // Finishes the batch's executions "failed" and sends the error report.
  void failInput(const base::Context& ctx, claimedBatch& batch, std::string_view errorType,
                 std::string_view message);
  // Answers an input that found no room in its session's control queue within the
  // options' ControlRoomWait as not delivered.
  void inputNotQueued(const base::Context& ctx, claimedBatch& batch);
  void stop(const base::Context& ctx, const workercore::Command& command);
  // Stops the agent of a loop that is handing it an input, on a thread of its own (the
  // polling thread when none starts), within the stop grace.
  void stopBehindInput(const std::string& sessionID, const std::shared_ptr<activeSession>& record);
  // Answers a stop that found no loop to take it "stopped", from the polling thread:
  // queued behind what its session still has to send, never waiting for it.
  void answerStopAtOnce(const base::Context& ctx, const workercore::Command& command);
  void finishUpdateCancelled(claimedBatch& batch);
  // Reopens the agent of a session without a live one for its boundary inputs
  // (boundary_resumption.cpp); every outcome is settled inside.
  void resumeBoundary(const base::Context& ctx, claimedBatch batch);
  bool claimResumedBoundary(claimedBatch& batch, const base::Context& admittedCtx,
                            bool& inputsAccepted);
  void resumeOpenedBoundary(const base::Context& ctx, claimedBatch& batch,
                            const std::shared_ptr<activeSession>& record, admission& admitted);
  void report(const base::Context& ctx, const workercore::Report& report);

  // The session's loop (session_loop.cpp): one thread per live session, the only
  // reader of its results, control queue, stops and interrupt slot.
  // Starts the session's loop; when no thread can start, logs it and ends the session
  // (endUnloopedSession).
  void startSessionLoop(const std::string& sessionID, std::shared_ptr<activeSession> record,
                        claimedBatch batch);
  // Removes the session, stops and closes its agent and hands the batch's unsettled
  // executions to the backend's recovery.
  void endUnloopedSession(const std::string& sessionID,
                          const std::shared_ptr<activeSession>& record, claimedBatch& batch);
  void sessionLoop(const std::string& sessionID, const std::shared_ptr<activeSession>& record,
                   claimedBatch batch);
  loopStep waitForSessionWork(sessionLoopState& state);
  loopStep agentResult(sessionLoopState& state, std::optional<workercore::Result> result);
  loopStep controlItem(sessionLoopState& state, sessionControl item);
  loopStep accountAuthExit(sessionLoopState& state);
  loopStep updateInterruption(sessionLoopState& state, const sessionUpdateInterrupt& request);
  void abandonSession(sessionLoopState& state);
  void endSession(sessionLoopState& state);

  // Events and turn ends (session_turn.cpp).
  // The promotion step: publishes the staged assistant message (two attempts); true
  // when it was published or nothing was staged.
  bool promoteStaged(sessionLoopState& state);
  // Appends the event with every further one the agent's driver has ready (up to an
  // event group's bound), in order and with one append where the backend takes groups;
  // returns the result that ended the group when it is not an event (the turn's end),
  // for the caller to handle after them.
  std::optional<workercore::Result> readyEvents(sessionLoopState& state,
                                                workercore::SessionEvent first);
  void intermediateEvents(sessionLoopState& state, std::vector<workercore::SessionEvent> events);
  // Appends the unstaged events and empties them; the append's wait for room in the
  // session's queue ends with the session's stop.
  void appendEvents(sessionLoopState& state, std::vector<workercore::SessionEvent>& events);
  // What a turn's end leads to: the session's next input, or the rest of a stop that
  // found the turn over, which begins and delivers nothing more (inputs the agent took
  // for a later turn are still that turn's).
  enum class afterTurn : std::uint8_t { NextInput, Stop };
  loopStep turnEnded(sessionLoopState& state, workercore::Result result,
                     afterTurn next = afterTurn::NextInput);
  // Whether the turn went as a commit (else as a report), and that call's failure.
  struct turnEndSent {
    bool committed = false;
    base::Error err;
  };
  turnEndSent sendTurnEnd(sessionLoopState& state, const workercore::Result& result,
                          const std::string& commandID, bool committable, bool needsFinal);
  // The turn's final answer as an assistant message, stamped now.
  workercore::SessionEvent finalMessage(const workercore::Result& result) const;
  void finalMessageNotStaged(sessionLoopState& state, const base::Error& err);
  bool publishFinalMessage(const base::Context& ctx, sessionLoopState& state,
                           const workercore::Result& result, const std::string& commandID,
                           bool committable);
  void settleTurn(sessionLoopState& state, const workercore::Result& result,
                  const std::string& commandID, bool committed);
  loopStep nextBatch(sessionLoopState& state);

  // Stop commands (session_stop.cpp). Carries out the stop and ends the session: an
  // agent that does not take the stop within the stop grace is closed. A stop that finds
  // the turn already over (workercore::ErrTurnAlreadyOver) ends that turn as it ended
  // first.
  loopStep stopActiveSession(sessionLoopState& state, const workercore::Command& stop);
  // Stops the turn that runs within stopCtx (closing an agent that does not take the stop)
  // and journals what the agent gives up to its end; returns that end when the agent says
  // it ended the turn by itself, for the caller to end as the turn it was.
  std::optional<workercore::Result> stopRunningTurn(sessionLoopState& state,
                                                    const workercore::Command& stop,
                                                    const base::Context& stopCtx);
  // Takes the results up to the end of a turn that ended by itself, handing each event
  // on as the loop does; that end, or nullopt when it does not come within ctx or the
  // results end first.
  std::optional<workercore::Result> takeTurnEnd(sessionLoopState& state, const base::Context& ctx);
  // ctx bounded by the stop grace: what waiting for an agent's stop may take.
  std::pair<base::Context, base::ScopedCancel> withinStopGrace(const base::Context& ctx);
  // The session's once-only stop and close (stopForAccountAuth) under stopCtx, for the
  // threads that must not wait on one agent past it (the polling thread most of all):
  // when stopCtx ends while another thread's run of the stop goes on, the session is
  // closed at once. Returns the stop's failure.
  base::Error stopAndClose(const std::shared_ptr<activeSession>& record,
                           const base::Context& stopCtx);
  // stopAndClose within the stop grace.
  base::Error stopWithinGrace(const std::shared_ptr<activeSession>& record);
  // Ends a session whose stop was asked for (the first of closed.stops, carried out or
  // overtaken by the end of its agent), after its control queue was closed: the staged
  // message is promoted, the stop is answered "stopped" for the current command, the
  // turn and the batches are cancelled, the session is closed, and every further stop
  // gets its own answer.
  void endStoppedSession(sessionLoopState& state, closedControl closed);
  // Answers each stop with a stop report, for stops the session ended without.
  void answerStops(const base::Context& ctx, std::span<const workercore::Command> stops);
  void settleStoppedTurn(sessionLoopState& state);

  // What the worker holds from the agent at a stop or close (held_results.cpp).
  // How long a closed session's driver may take to hand on its next result of what it
  // read before its close, and how long sending the events of a stop may take beyond the stop's own
  // bound (a shutdown ends it at once); what is not sent by then stays journalled and
  // goes on leaving.
  static constexpr std::chrono::seconds kHeldResultsBound{2};
  // What becomes of a turn's end that the agent gave by itself (Result::EndedByItself),
  // not in answer to the interrupt.
  enum class ownTurnEnd : std::uint8_t {
    Kept,     // Returned for the caller to end as the turn it was; its answer is not held.
    Stopped,  // Ends as stopped with the session, as every other end.
  };
  // What the results held at a stop ended with.
  struct heldResultsEnd {
    // No turn of the session's ran, or the agent gave the end of the one that did
    // within the stop's bound.
    bool confirmed = false;
    // With ownTurnEnd::Kept, the end of a turn the agent ended by itself: also one
    // found, after the bound ended, among what the agent wrote before its close (the
    // session is closed then, and its driver's own end follows).
    std::optional<workercore::Result> endedByItself;
  };
  // Journals, in order and after the staged message (promoted first when there are any),
  // the events of the results the session holds, up to the end of the agent's turn. With
  // `confirmation` (a stop the agent took) and a turn running: waits for that end while
  // *confirmation lasts, the agent's own word that the turn is over, however long it
  // writes until then; when *confirmation ends first, the session is closed, which ends
  // the agent's process group, and what its driver hands on before it ends its results
  // is taken, each wait for the next one bounded by kHeldResultsBound. With no turn
  // running, only what is already there. Without `confirmation` (the session was
  // closed): every result its driver hands on before it ends them.
  // What is taken is journalled a chunk at a time while it waits for more, and the sends
  // are then waited for at most kHeldResultsBound. An answer the turn's end gave that no
  // event carried is journalled as the agent's last message, unless that end is handed
  // back (`own`). On the loop's thread, before the session closes.
  heldResultsEnd journalHeldResults(sessionLoopState& state, const base::Context* confirmation,
                                    ownTurnEnd own);

  // Beginning and delivering batches on a live session (batch_begin.cpp,
  // boundary_delivery.cpp); on the session's loop thread. False when the batch was
  // refused, failed or settled here.
  bool beginBatch(const std::shared_ptr<activeSession>& record, claimedBatch& batch,
                  const std::optional<workercore::Result>& lastResult);
  bool claimBoundary(const std::shared_ptr<activeSession>& record, claimedBatch& batch,
                     const workercore::Result& lastResult, const base::Context& ctx);
  // Claims a boundary's inputs: true with one execution each; false when nothing was
  // claimed and nothing is to be settled (the inputs await delivery, or the runtime
  // stops for an admission rejection); a failure, a count mismatch included, for the
  // caller to settle.
  base::Result<bool> receiveBoundaryInputs(const base::Context& ctx, const std::string& workerID,
                                           claimedBatch& batch);
  bool deliverPlainBatch(const std::shared_ptr<activeSession>& record, claimedBatch& batch,
                         const base::Context& ctx);
  bool startBoundaryCommand(const std::shared_ptr<activeSession>& record, claimedBatch& batch);
  bool startBoundaryCommandWithContext(const std::shared_ptr<activeSession>& record,
                                       claimedBatch& batch, const base::Context& ctx);

  // Settling batches (batch_settlement.cpp).
  // The one rule for a failed step of starting or delivering work: the update's
  // settlement when the gate closed, the account-authentication settlement when the
  // authentication changed, otherwise failBatch; a step tests only what it names.
  void settleFailedStep(const std::shared_ptr<activeSession>& record, claimedBatch& batch,
                        const failedStep& step, const base::Error& err);
  // Finishes the batch's unsettled executions "failed" and reports the failure
  // against its first command.
  void failBatch(claimedBatch& batch, std::string_view kind, const base::Error& err);
  // Finishes every execution of every batch: boundary batches "cancelled", others
  // with `outcome`. Nothing is reported.
  void finishPendingBatches(std::vector<claimedBatch>& batches, const std::string& outcome);
  // Finishes the executions from `first` on "cancelled", without a report.
  void finishFrom(claimedBatch& batch, std::size_t first);
  // Executions below unknownEnd go to recovery when stopping the agent failed,
  // boundary inputs below boundaryEnd with a receipt get an "interrupted" terminal
  // receipt, the rest are finished "cancelled". With a record, its queue is closed as
  // lost, it leaves the registry and its agent is stopped and closed once.
  void cancelBatchForAccountAuth(const std::shared_ptr<activeSession>& record, claimedBatch* batch,
                                 std::size_t first, std::size_t unknownEnd,
                                 std::size_t boundaryEnd);
  void finishBatchForAccountAuth(claimedBatch* batch, std::size_t first, std::size_t unknownEnd,
                                 std::size_t boundaryEnd, const base::Error& stopFailure);
  void finishSessionForAccountAuth(sessionLoopState& state);

  // Control operations (update_control.cpp, update_interruption.cpp).
  std::string runtimeIDValue() const;
  void addLocalGateFacts(nlohmann::json& reply);
  void commitDrainLocked(std::string_view transitionID);  // Under mu_.
  base::Result<nlohmann::json> interruptForUpdate(const base::Context& ctx,
                                                  std::string_view transitionID,
                                                  const std::string& runtimeID);
  std::optional<std::string> stopSessionThroughItsLoop(const base::Context& ctx,
                                                       const std::string& transitionID,
                                                       activeSession& record);

  // Update stops (session_update_stop.cpp).
  updateStop stopSessionForUpdate(sessionLoopState& state, const sessionUpdateInterrupt& request,
                                  const std::function<bool()>& confirm);
  // Settles a batch an update interrupted: inputs that may have reached the agent go
  // to recovery, the others are finished "cancelled".
  void recordInterruptedCurrent(claimedBatch* batch);

  // The folders and capability a start or input uses.
  workingDirectoryRoots workingRoots() const;
  attachmentPlaces attachmentFolders() const;

  const Config config_;
  workercore::Backend& backend_;
  workercore::AgentFactory& agents_;
  base::Clock& clock_;
  const RuntimeOptions options_;
  const std::string temporaryDirectory_;
  // Capabilities, asked for once.
  workercore::accountAuthEventBackend* const authEvents_;
  workercore::accountAuthBackend* const authPlain_;
  workercore::agentProfileRefreshBackend* const profileRefresh_;
  workercore::attachmentDownloader* const downloader_;
  workercore::OwnershipClaimBackend* const ownershipClaims_;
  workercore::localGateBackend* const localGate_;
  workercore::updateCutoverBackend* const cutover_;

  updateAdmissionGate updateGate_;

  mutable std::mutex mu_;  // Guards the members below it up to profileRefreshMu_.
  std::string workerID_;
  std::string mode_;
  bool draining_ = false;
  std::string drainTransitionID_;
  std::string activationTransitionID_;
  std::string activeDrainTransitionID_;
  base::CancelCauseFunc terminalCancel_;
  base::CancelCauseFunc sessionCancel_;
  std::map<std::string, std::shared_ptr<activeSession>> sessions_;

  // At most one profile refresh runs; commands that come meanwhile fold into one more.
  std::mutex profileRefreshMu_;  // Guards the two below.
  bool profileRefreshRunning_ = false;
  std::optional<profileRefreshRequest> queuedProfileRefresh_;
  base::OwnedThreads profileRefreshes_;

  // Everything done on the runtime's behalf outside the run's own context (the session
  // loops' backend calls and admissions, settlements, once-only stops) runs under this
  // context; a loop that sees it end abandons its work. It ends when the shutdown's
  // grace runs out (or when the runtime goes away), so the grace bounds shutdown.
  base::Context loopsCtx_ = base::Context::Background();
  base::ScopedCancel loopsCancel_;
  // As loopsCtx_, but it ends as soon as the shutdown begins: the waits that only pace
  // a session (its queue's room, a turn's end behind a backlog of events) run under it,
  // so a shutdown keeps what they hold in the journal for the next start instead of
  // spending the grace on sending it.
  base::Context servingCtx_ = base::Context::Background();
  // Shared with the callback that begins it when Run's context ends.
  std::shared_ptr<shutdownGrace> shutdownGrace_;
  // Last: its threads use everything above, so they are joined before it goes.
  base::OwnedThreads sessionLoops_;
};

}  // namespace workerapp
