// An in-process workercore::Backend for runtime tests: records every call in order,
// runs each operation by its script (succeed, fail, or block until released or the
// context ends) and hands out queued replies. Optional capabilities are mixed in by
// composing the small With* classes of fake_backend_capabilities.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_script.h"
#include "workercore/backend.h"
#include "workercore/boundary_preparation.h"
#include "workercore/command.h"
#include "workercore/native_receipt.h"
#include "workercore/registration.h"
#include "workercore/report.h"
#include "workercore/result.h"
#include "workercore/session_event.h"

namespace testsupport {

// Every operation the fake can record, Backend's first, then the capabilities'.
enum class BackendOp {
  AppendSessionEvent,
  CommitBoundary,
  CommitTerminal,
  Finish,
  FinishBoundary,
  NativeStarted,
  Poll,
  PrepareBoundary,
  PromoteTerminalEvents,
  Receive,
  RecoverUnknown,
  Register,
  Report,
  StageTerminalEvent,
  PollWithOwnershipClaims,
  RefreshAgentProfiles,
  DownloadAttachment,
  ReconcileUpdateCutover,
  UpdateCutoverFacts,
  UpdateCutoverJournalSHA256,
  ReportWithEvent,
  CommitTerminalWithEvent,
};
// The operation's name as spelled in the interface ("Finish").
std::string_view OpName(BackendOp op);

// One recorded call with its arguments; members an operation does not take stay empty.
struct BackendCall {
  BackendOp Op = BackendOp::Poll;
  std::string WorkerID;
  std::string SessionID;
  std::string CommandID;
  std::string BoundaryID;
  std::string Outcome;     // Finish, CommitTerminal, CommitTerminalWithEvent
  std::string StopReason;  // FinishBoundary
  std::string FileID;      // DownloadAttachment
  std::filesystem::path Destination;
  workercore::ExecutionHandle Execution;  // As passed in, before any revision change.
  std::vector<workercore::Command> Commands;
  std::vector<workercore::NativeReceipt> Receipts;
  std::vector<std::string> SessionIDs;         // Poll: the live sessions.
  std::vector<std::string> ClaimedSessionIDs;  // PollWithOwnershipClaims
  std::vector<std::string> ProfileIDs;         // RefreshAgentProfiles
  std::optional<workercore::SessionEvent> Event;
  std::optional<workercore::Report> SentReport;
  std::optional<workercore::Result> TurnResult;  // PrepareBoundary
  std::optional<workercore::Registration> SentRegistration;
};

// The Backend alone; no optional capability. Safe from any thread. Defaults: every
// operation succeeds; Register returns WorkerID() ("worker-1"); Poll returns the next
// queued batch or nothing; Receive returns the next queued handles or one handle per
// command with execution identity (revision + 1, claim "claim-<command id>");
// PrepareBoundary returns the next queued preparation or the commands it was given;
// acknowledged transitions raise the handle's revision by one, as the client does.
class FakeBackend : public workercore::Backend {
 public:
  FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;
  ~FakeBackend() override;

  // Scripting: Script queues a step for the next call of `op`; ScriptAlways sets the
  // step used once the queue is empty.
  void Script(BackendOp op, Step step);
  void ScriptAlways(BackendOp op, Step step);

  // Replies.
  void SetWorkerID(std::string workerID);
  std::string WorkerID() const;
  void QueuePoll(std::vector<workercore::Command> commands);
  void QueueReceive(std::vector<workercore::ExecutionHandle> handles);
  void QueueBoundaryPreparation(workercore::BoundaryPreparation preparation);

  // The record.
  std::vector<BackendCall> Calls() const;
  std::vector<BackendCall> CallsOf(BackendOp op) const;
  // The operations' names in call order, for ElementsAre.
  std::vector<std::string> Operations() const;
  // Blocks until `count` calls of `op` were recorded; false after `timeout` (a bound
  // against a hung test, not a timing assertion).
  bool WaitForCalls(BackendOp op, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void ClearCalls();

  // workercore::Backend
  base::Error AppendSessionEvent(const base::Context& ctx, const std::string& sessionID,
                                 const workercore::SessionEvent& event) override;
  base::Error CommitBoundary(const base::Context& ctx, const std::string& sessionID,
                             const std::string& boundaryID,
                             const std::vector<workercore::Command>& commands,
                             const std::vector<workercore::NativeReceipt>& receipts) override;
  base::Error CommitTerminal(const base::Context& ctx, workercore::ExecutionHandle& execution,
                             const std::string& outcome, const workercore::Report& report) override;
  base::Error Finish(const base::Context& ctx, workercore::ExecutionHandle& execution,
                     const std::string& outcome) override;
  base::Error FinishBoundary(const base::Context& ctx, const std::string& sessionID,
                             const std::string& boundaryID, const workercore::Command& command,
                             const workercore::NativeReceipt& receipt,
                             const std::string& stopReason) override;
  base::Error NativeStarted(const base::Context& ctx,
                            workercore::ExecutionHandle& execution) override;
  base::Result<std::vector<workercore::Command>> Poll(
      const base::Context& ctx, const std::string& workerID,
      const std::vector<std::string>& liveSessionIDs) override;
  base::Result<workercore::BoundaryPreparation> PrepareBoundary(
      const base::Context& ctx, const std::string& sessionID, const std::string& boundaryID,
      const workercore::Result& result, const std::vector<workercore::Command>& commands) override;
  base::Error PromoteTerminalEvents(const base::Context& ctx,
                                    const std::string& commandID) override;
  base::Result<std::vector<workercore::ExecutionHandle>> Receive(
      const base::Context& ctx, const std::string& workerID,
      const std::vector<workercore::Command>& commands) override;
  base::Error RecoverUnknown(const base::Context& ctx,
                             workercore::ExecutionHandle& execution) override;
  base::Result<std::string> Register(const base::Context& ctx,
                                     const workercore::Registration& registration) override;
  base::Error Report(const base::Context& ctx, const workercore::Report& report) override;
  base::Error StageTerminalEvent(const base::Context& ctx, const std::string& sessionID,
                                 const std::string& commandID,
                                 const workercore::SessionEvent& event) override;

 protected:
  // Records the call, then runs the operation's next step (outside the lock).
  base::Error record(const base::Context& ctx, BackendCall call);
  // Takes the next queued poll batch, or an empty one.
  std::vector<workercore::Command> nextPoll();
  // Fails the running test when the execution already had a terminal outcome (a
  // Finish or a commit): the backend would refuse the second one, and the
  // journal would keep it pending for ever.
  void noteTerminal(const workercore::ExecutionHandle& execution);

 private:
  // The transitions of a handle: an absent handle does nothing and succeeds; an
  // acknowledged one raises the revision.
  base::Error transition(const base::Context& ctx, BackendCall call,
                         workercore::ExecutionHandle& execution);
  StepQueue& steps(BackendOp op);

  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  std::vector<BackendCall> calls_;
  std::set<std::string> terminal_;  // Executions given a terminal outcome.
  std::string workerID_ = "worker-1";
  std::deque<std::vector<workercore::Command>> polls_;
  std::deque<std::vector<workercore::ExecutionHandle>> receives_;
  std::deque<workercore::BoundaryPreparation> preparations_;
  // One queue per operation, made up front so steps() needs no lock.
  std::map<BackendOp, std::unique_ptr<StepQueue>> steps_;
};

}  // namespace testsupport
