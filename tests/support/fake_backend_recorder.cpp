#include "support/fake_backend_recorder.h"

#include <algorithm>
#include <utility>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

// The constructor makes one StepQueue per entry here, so this list must name every BackendOp. An
// operation left out would make steps_.at throw std::out_of_range on its first call.
constexpr BackendOp kAllOps[] = {
    BackendOp::AppendSessionEvent,
    BackendOp::CommitBoundary,
    BackendOp::CommitTerminal,
    BackendOp::Finish,
    BackendOp::FinishBoundary,
    BackendOp::NativeStarted,
    BackendOp::Poll,
    BackendOp::PrepareBoundary,
    BackendOp::PromoteTerminalEvents,
    BackendOp::Receive,
    BackendOp::RecoverUnknown,
    BackendOp::Register,
    BackendOp::Report,
    BackendOp::StageTerminalEvent,
    BackendOp::PollWithOwnershipClaims,
    BackendOp::RefreshAgentProfiles,
    BackendOp::DownloadAttachment,
    BackendOp::ReconcileUpdateCutover,
    BackendOp::UpdateCutoverFacts,
    BackendOp::UpdateCutoverJournalSHA256,
    BackendOp::ReportWithEvent,
    BackendOp::CommitTerminalWithEvent,
};

// Starts a call with only Op set; each operation fills in just the members it takes.
BackendCall callOf(BackendOp op) {
  BackendCall call;
  call.Op = op;
  return call;
}

// The handle the backend client would build when it claims the command.
workercore::ExecutionHandle defaultClaim(const std::string& workerID,
                                         const workercore::Command& command) {
  // No execution identity means no handle. An empty ExecutionID or a revision of zero or below
  // gives an absent handle rather than one with a made-up revision.
  if (command.ExecutionID.empty() || command.ExecutionRevision <= 0) return std::nullopt;
  // The claim raises the revision by one and names the claim after the command. A command "c7" at
  // revision 3 yields a handle with claim "claim-c7" and revision 4.
  return workercore::Execution{command.ExecutionID,   workerID,
                               command.SessionID,     command.ID,
                               command.RuntimeID,     command.RouteGeneration,
                               "claim-" + command.ID, command.ExecutionRevision + 1};
}

}  // namespace

std::string_view OpName(BackendOp op) {
  switch (op) {
    case BackendOp::AppendSessionEvent:
      return "AppendSessionEvent";
    case BackendOp::CommitBoundary:
      return "CommitBoundary";
    case BackendOp::CommitTerminal:
      return "CommitTerminal";
    case BackendOp::Finish:
      return "Finish";
    case BackendOp::FinishBoundary:
      return "FinishBoundary";
    case BackendOp::NativeStarted:
      return "NativeStarted";
    case BackendOp::Poll:
      return "Poll";
    case BackendOp::PrepareBoundary:
      return "PrepareBoundary";
    case BackendOp::PromoteTerminalEvents:
      return "PromoteTerminalEvents";
    case BackendOp::Receive:
      return "Receive";
    case BackendOp::RecoverUnknown:
      return "RecoverUnknown";
    case BackendOp::Register:
      return "Register";
    case BackendOp::Report:
      return "Report";
    case BackendOp::StageTerminalEvent:
      return "StageTerminalEvent";
    case BackendOp::PollWithOwnershipClaims:
      return "PollWithOwnershipClaims";
    case BackendOp::RefreshAgentProfiles:
      return "RefreshAgentProfiles";
    case BackendOp::DownloadAttachment:
      return "DownloadAttachment";
    case BackendOp::ReconcileUpdateCutover:
      return "ReconcileUpdateCutover";
    case BackendOp::UpdateCutoverFacts:
      return "UpdateCutoverFacts";
    case BackendOp::UpdateCutoverJournalSHA256:
      return "UpdateCutoverJournalSHA256";
    case BackendOp::ReportWithEvent:
      return "ReportWithEvent";
    case BackendOp::CommitTerminalWithEvent:
      return "CommitTerminalWithEvent";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to BackendOp.
  return "unknown";
}

FakeBackend::FakeBackend() {
  // Filling steps_ here, and never again, lets steps() read the map from any thread without taking
  // mu_.
  for (BackendOp op : kAllOps) steps_[op] = std::make_unique<StepQueue>();
}

FakeBackend::~FakeBackend() = default;

// at() rather than operator[], so the map is never changed after construction.
StepQueue& FakeBackend::steps(BackendOp op) { return *steps_.at(op); }

void FakeBackend::Script(BackendOp op, Step step) { steps(op).Push(std::move(step)); }

void FakeBackend::ScriptAlways(BackendOp op, Step step) { steps(op).SetAlways(std::move(step)); }

void FakeBackend::SetWorkerID(std::string workerID) {
  std::lock_guard lock(mu_);
  workerID_ = std::move(workerID);
}

std::string FakeBackend::WorkerID() const {
  std::lock_guard lock(mu_);
  return workerID_;
}

void FakeBackend::QueuePoll(std::vector<workercore::Command> commands) {
  std::lock_guard lock(mu_);
  polls_.push_back(std::move(commands));
}

void FakeBackend::QueueReceive(std::vector<workercore::ExecutionHandle> handles) {
  std::lock_guard lock(mu_);
  receives_.push_back(std::move(handles));
}

void FakeBackend::QueueBoundaryPreparation(workercore::BoundaryPreparation preparation) {
  std::lock_guard lock(mu_);
  preparations_.push_back(std::move(preparation));
}

std::vector<BackendCall> FakeBackend::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<BackendCall> FakeBackend::CallsOf(BackendOp op) const {
  std::lock_guard lock(mu_);
  std::vector<BackendCall> matching;
  for (const BackendCall& call : calls_)
    if (call.Op == op) matching.push_back(call);
  return matching;
}

std::vector<std::string> FakeBackend::Operations() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const BackendCall& call : calls_) names.emplace_back(OpName(call.Op));
  return names;
}

// The count covers calls recorded since the last ClearCalls, so a test that clears must wait for
// counts relative to that point.
bool FakeBackend::WaitForCalls(BackendOp op, std::size_t count,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is checked again on every notify from record or transition, so calls recorded
  // before the wait began count too.
  return recorded_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::ranges::count(calls_, op, &BackendCall::Op)) >= count;
  });
}

void FakeBackend::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// The call is recorded even when its step then fails, so Calls() shows failed attempts as well.
base::Error FakeBackend::record(const base::Context& ctx, BackendCall call) {
  BackendOp op = call.Op;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Waiters are woken after the lock is released, so they can take mu_ at once.
  recorded_.notify_all();
  // The step runs outside mu_. A step that blocks until released or until ctx ends therefore does
  // not stall other operations or the record.
  return steps(op).Next().Run(ctx);
}

std::vector<workercore::Command> FakeBackend::nextPoll() {
  std::lock_guard lock(mu_);
  // When no batch is queued, Poll answers with an empty batch, which means no commands.
  if (polls_.empty()) return {};
  std::vector<workercore::Command> commands = std::move(polls_.front());
  polls_.pop_front();
  return commands;
}

base::Error FakeBackend::transition(const base::Context& ctx, BackendCall call,
                                    workercore::ExecutionHandle& execution) {
  // The handle is copied into the record before the revision is raised, so Execution shows the
  // revision as it was passed in.
  call.Execution = execution;
  // An absent handle is recorded, but its step is not taken from the script and the call always
  // succeeds. A step scripted for such a call stays queued for the next one.
  if (!execution) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    recorded_.notify_all();
    return nullptr;
  }
  TRY(record(ctx, std::move(call)));
  // Only an acknowledged transition raises the revision. A handle at revision 4 comes back at 5,
  // and a failed step leaves it at 4.
  ++execution->Revision;
  return nullptr;
}

base::Error FakeBackend::AppendSessionEvent(const base::Context& ctx, const std::string& sessionID,
                                            const workercore::SessionEvent& event) {
  BackendCall call = callOf(BackendOp::AppendSessionEvent);
  call.SessionID = sessionID;
  call.Event = event;
  return record(ctx, std::move(call));
}

base::Error FakeBackend::CommitBoundary(const base::Context& ctx, const std::string& sessionID,
                                        const std::string& boundaryID,
                                        const std::vector<workercore::Command>& commands,
                                        const std::vector<workercore::NativeReceipt>& receipts) {
  BackendCall call = callOf(BackendOp::CommitBoundary);
  call.SessionID = sessionID;
  call.BoundaryID = boundaryID;
  call.Commands = commands;
  call.Receipts = receipts;
  return record(ctx, std::move(call));
}

base::Error FakeBackend::CommitTerminal(const base::Context& ctx,
                                        workercore::ExecutionHandle& execution,
                                        const std::string& outcome,
                                        const workercore::Report& report) {
  // Checked before the step runs, so a second terminal commit for the same execution is flagged
  // even when its scripted step fails.
  noteTerminal(execution);
  BackendCall call = callOf(BackendOp::CommitTerminal);
  call.SessionID = report.SessionID;
  call.CommandID = report.CommandID;
  call.Execution = execution;
  call.Outcome = outcome;
  call.SentReport = report;
  // Unlike transition(), an absent handle here still consumes a step and can fail; only the
  // revision bump depends on the handle being present.
  TRY(record(ctx, std::move(call)));
  if (execution) ++execution->Revision;
  return nullptr;
}

base::Error FakeBackend::Finish(const base::Context& ctx, workercore::ExecutionHandle& execution,
                                const std::string& outcome) {
  noteTerminal(execution);
  BackendCall call = callOf(BackendOp::Finish);
  call.Outcome = outcome;
  return transition(ctx, std::move(call), execution);
}

void FakeBackend::noteTerminal(const workercore::ExecutionHandle& execution) {
  // Absent handles have no ID to track and are never flagged.
  if (!execution) return;
  std::lock_guard lock(mu_);
  // insert() reports false for an ID already in terminal_. ADD_FAILURE marks the test failed but
  // lets the call go on and be recorded.
  if (!terminal_.insert(execution->ID).second)
    ADD_FAILURE() << "execution " << execution->ID << " was given a terminal outcome twice";
}

base::Error FakeBackend::FinishBoundary(const base::Context& ctx, const std::string& sessionID,
                                        const std::string& boundaryID,
                                        const workercore::Command& command,
                                        const workercore::NativeReceipt& receipt,
                                        const std::string& stopReason) {
  BackendCall call = callOf(BackendOp::FinishBoundary);
  call.SessionID = sessionID;
  call.BoundaryID = boundaryID;
  // The single command and receipt are kept both as CommandID and as one-element lists, so tests
  // can match them like CommitBoundary's.
  call.CommandID = command.ID;
  call.Commands = {command};
  call.Receipts = {receipt};
  call.StopReason = stopReason;
  return record(ctx, std::move(call));
}

base::Error FakeBackend::NativeStarted(const base::Context& ctx,
                                       workercore::ExecutionHandle& execution) {
  return transition(ctx, callOf(BackendOp::NativeStarted), execution);
}

base::Result<std::vector<workercore::Command>> FakeBackend::Poll(
    const base::Context& ctx, const std::string& workerID,
    const std::vector<std::string>& liveSessionIDs) {
  BackendCall call = callOf(BackendOp::Poll);
  call.WorkerID = workerID;
  call.SessionIDs = liveSessionIDs;
  // When the step fails, the queued batch is left in place for the next Poll.
  TRY(record(ctx, std::move(call)));
  return nextPoll();
}

base::Result<workercore::BoundaryPreparation> FakeBackend::PrepareBoundary(
    const base::Context& ctx, const std::string& sessionID, const std::string& boundaryID,
    const workercore::Result& result, const std::vector<workercore::Command>& commands) {
  BackendCall call = callOf(BackendOp::PrepareBoundary);
  call.SessionID = sessionID;
  call.BoundaryID = boundaryID;
  call.TurnResult = result;
  call.Commands = commands;
  TRY(record(ctx, std::move(call)));
  std::lock_guard lock(mu_);
  // With nothing queued, the preparation is built from false and the commands as they were given.
  if (preparations_.empty()) return workercore::BoundaryPreparation{false, commands};
  workercore::BoundaryPreparation preparation = std::move(preparations_.front());
  preparations_.pop_front();
  return preparation;
}

base::Error FakeBackend::PromoteTerminalEvents(const base::Context& ctx,
                                               const std::string& commandID) {
  BackendCall call = callOf(BackendOp::PromoteTerminalEvents);
  call.CommandID = commandID;
  return record(ctx, std::move(call));
}

base::Result<std::vector<workercore::ExecutionHandle>> FakeBackend::Receive(
    const base::Context& ctx, const std::string& workerID,
    const std::vector<workercore::Command>& commands) {
  BackendCall call = callOf(BackendOp::Receive);
  call.WorkerID = workerID;
  call.Commands = commands;
  TRY(record(ctx, std::move(call)));
  std::lock_guard lock(mu_);
  // Queued handles take precedence and are returned as given, whatever commands this call carries.
  if (!receives_.empty()) {
    std::vector<workercore::ExecutionHandle> handles = std::move(receives_.front());
    receives_.pop_front();
    return handles;
  }
  std::vector<workercore::ExecutionHandle> handles;
  // One handle per command, in command order, so the result lines up with the commands by position
  // even when some handles are absent.
  for (const workercore::Command& command : commands)
    handles.push_back(defaultClaim(workerID, command));
  return handles;
}

base::Error FakeBackend::RecoverUnknown(const base::Context& ctx,
                                        workercore::ExecutionHandle& execution) {
  return transition(ctx, callOf(BackendOp::RecoverUnknown), execution);
}

base::Result<std::string> FakeBackend::Register(const base::Context& ctx,
                                                const workercore::Registration& registration) {
  BackendCall call = callOf(BackendOp::Register);
  call.SentRegistration = registration;
  TRY(record(ctx, std::move(call)));
  // Read after the step succeeds, so a SetWorkerID made while a blocked Register waits is what it
  // returns.
  return WorkerID();
}

base::Error FakeBackend::Report(const base::Context& ctx, const workercore::Report& report) {
  BackendCall call = callOf(BackendOp::Report);
  call.SessionID = report.SessionID;
  call.CommandID = report.CommandID;
  call.SentReport = report;
  return record(ctx, std::move(call));
}

base::Error FakeBackend::StageTerminalEvent(const base::Context& ctx, const std::string& sessionID,
                                            const std::string& commandID,
                                            const workercore::SessionEvent& event) {
  BackendCall call = callOf(BackendOp::StageTerminalEvent);
  call.SessionID = sessionID;
  call.CommandID = commandID;
  call.Event = event;
  return record(ctx, std::move(call));
}

}  // namespace testsupport
