/*
 * Implements capability mixins for a test fake backend, each With... type adding one group of
 * backend calls. Calls the test should observe build a BackendCall tagged with a BackendOp and
 * pass it to record(ctx, call), whose error is either returned or propagated through TRY before
 * any effect is applied. Values the test sets (the account-auth lock, gate and cutover facts,
 * delivery delays, attachment contents, event batch sizes) live behind a mutex per mixin and are
 * handed back by value from the getters.
 */
#include "support/fake_backend_capabilities.h"

#include <fstream>
#include <utility>

#include "base/result.h"
#include "base/sprintf.h"

namespace testsupport {
namespace {

// A call carrying a report and the event that goes with it, under the report's session
// and command.
BackendCall reportAndEventCall(BackendOp op, const workercore::Report& report,
                               const workercore::SessionEvent& event) {
  // Shared by ReportWithEvent and CommitTerminalWithEvent, so both record the session, command,
  // report and event in the same way.
  BackendCall call;
  call.Op = op;
  call.SessionID = report.SessionID;
  call.CommandID = report.CommandID;
  call.SentReport = report;
  call.Event = event;
  return call;
}

}  // namespace

base::Result<std::vector<workercore::Command>> WithOwnershipClaims::PollWithOwnershipClaims(
    const base::Context& ctx, const std::string& workerID,
    const std::vector<std::string>& liveSessionIDs,
    const std::vector<std::string>& claimedSessionIDs) {
  BackendCall call;
  call.Op = BackendOp::PollWithOwnershipClaims;
  call.WorkerID = workerID;
  call.SessionIDs = liveSessionIDs;
  call.ClaimedSessionIDs = claimedSessionIDs;
  // If record fails, TRY returns its error and no poll result is consumed. Otherwise the next
  // scripted poll result is returned.
  TRY(record(ctx, std::move(call)));
  return nextPoll();
}

void WithAccountAuth::SetAccountAuthLocked(bool locked) {
  std::lock_guard lock(authMu_);
  // Only Locked changes here, unlike LockAccountAuth and LiftAccountAuthLock, which also move the
  // generations and, for LockAccountAuth, send a signal.
  state_.Locked = locked;
}

bool WithAccountAuth::AccountAuthLocked() {
  std::lock_guard lock(authMu_);
  return state_.Locked;
}

WithAccountAuthEvents::WithAccountAuthEvents()
    : events_(base::MakeChan<workercore::AccountAuthLockSignal>(1)) {}

void WithAccountAuthEvents::LockAccountAuth() {
  {
    // The state changes inside this block before the signal is sent, so a watcher woken by it
    // reads Locked as true. lockGeneration_ remembers which generation was current when locked.
    // For example, locking at generation 3 records 3, and a later lift moves the generation to 4.
    std::lock_guard lock(authMu_);
    state_.Locked = true;
    lockGeneration_ = state_.Generation;
  }
  // A full queue already tells the watcher to look; one signal is enough.
  (void)events_->TrySend(workercore::AccountAuthLockSignal{});
}

void WithAccountAuthEvents::LiftAccountAuthLock() {
  std::lock_guard lock(authMu_);
  // The generation moves only when a real lock is lifted, so lifting twice bumps it once.
  if (state_.Locked) ++state_.Generation;
  state_.Locked = false;
}

void WithAccountAuthEvents::AdvanceAccountAuthGeneration() {
  std::lock_guard lock(authMu_);
  // Moves the generation without touching Locked or the generation recorded at the last lock.
  ++state_.Generation;
}

std::shared_ptr<base::Chan<workercore::AccountAuthLockSignal>>
WithAccountAuthEvents::AccountAuthLockEvents() {
  // Every caller gets the same shared channel, so all watchers draw from one queue.
  return events_;
}

std::uint64_t WithAccountAuthEvents::AccountAuthLockGeneration() {
  std::lock_guard lock(authMu_);
  return lockGeneration_;
}

workercore::AccountAuthStatus WithAccountAuthEvents::AccountAuthState() {
  std::lock_guard lock(authMu_);
  return state_;
}

base::Error WithProfileRefresh::RefreshAgentProfiles(const base::Context& ctx,
                                                     const std::string& workerID,
                                                     const std::vector<std::string>& profileIDs) {
  BackendCall call;
  call.Op = BackendOp::RefreshAgentProfiles;
  call.WorkerID = workerID;
  call.ProfileIDs = profileIDs;
  return record(ctx, std::move(call));
}

base::Error WithReportWithEvent::ReportWithEvent(const base::Context& ctx,
                                                 const workercore::Report& report,
                                                 const workercore::SessionEvent& event) {
  return record(ctx, reportAndEventCall(BackendOp::ReportWithEvent, report, event));
}

workercore::TerminalEventCommit WithTerminalCommitWithEvent::CommitTerminalWithEvent(
    const base::Context& ctx, workercore::ExecutionHandle& execution, const std::string& outcome,
    const workercore::Report& report, const workercore::SessionEvent& event) {
  BackendCall call = reportAndEventCall(BackendOp::CommitTerminalWithEvent, report, event);
  call.Execution = execution;
  call.Outcome = outcome;
  // If record fails, Staging carries the error and the execution is left as it was, neither noted
  // as terminal nor given a new revision.
  if (base::Error err = record(ctx, std::move(call))) return {.Staging = err, .Commit = nullptr};
  noteTerminal(execution);
  // Only a non-empty handle has its revision raised. A successful commit returns a default
  // TerminalEventCommit.
  if (execution) ++execution->Revision;
  return {};
}

void WithAttachmentDownload::SetAttachmentContent(const std::string& fileID, std::string content) {
  std::lock_guard lock(filesMu_);
  contents_[fileID] = std::move(content);
}

base::Error WithAttachmentDownload::DownloadAttachment(const base::Context& ctx,
                                                       const std::string& fileID,
                                                       const std::filesystem::path& destination) {
  BackendCall call;
  call.Op = BackendOp::DownloadAttachment;
  call.FileID = fileID;
  call.Destination = destination;
  TRY(record(ctx, std::move(call)));
  // Without SetAttachmentContent, the file gets a default text; for example, fileID "f1" writes
  // "content of f1".
  std::string content = "content of " + fileID;
  {
    std::lock_guard lock(filesMu_);
    if (auto found = contents_.find(fileID); found != contents_.end()) content = found->second;
  }
  // The file is written only after record succeeds, replacing any existing file at the
  // destination, and in binary mode so the bytes are written exactly as stored.
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // The stream is checked after close, so both a failed open and a failed flush come back as this
  // error.
  if (!out) return base::Errorf("fake download %s: cannot write %s", fileID, destination.string());
  return nullptr;
}

void WithLocalGate::SetLocalGateFacts(workercore::LocalGateStatus facts) {
  std::lock_guard lock(gateMu_);
  facts_ = facts;
}

workercore::LocalGateStatus WithLocalGate::LocalGateFacts() {
  std::lock_guard lock(gateMu_);
  return facts_;
}

void WithUpdateCutover::SetUpdateCutoverFacts(workercore::UpdateCutoverStatus facts) {
  std::lock_guard lock(cutoverMu_);
  facts_ = facts;
}

void WithUpdateCutover::SetJournalSHA256(std::string digest) {
  std::lock_guard lock(cutoverMu_);
  digest_ = std::move(digest);
}

base::Error WithUpdateCutover::ReconcileUpdateCutover(const base::Context& ctx) {
  BackendCall call;
  call.Op = BackendOp::ReconcileUpdateCutover;
  return record(ctx, std::move(call));
}

workercore::UpdateCutoverStatus WithUpdateCutover::UpdateCutoverFacts() {
  BackendCall call;
  call.Op = BackendOp::UpdateCutoverFacts;
  // A plain read that cannot fail: a Block step holds it, a Fail step is ignored.
  (void)record(base::Context::Background(), std::move(call));
  std::lock_guard lock(cutoverMu_);
  return facts_;
}

base::Result<std::string> WithUpdateCutover::UpdateCutoverJournalSHA256() {
  BackendCall call;
  call.Op = BackendOp::UpdateCutoverJournalSHA256;
  // Unlike UpdateCutoverFacts, a failure from record is propagated here. The digest stays empty
  // until SetJournalSHA256 is called.
  TRY(record(base::Context::Background(), std::move(call)));
  std::lock_guard lock(cutoverMu_);
  return digest_;
}

void WithDeliveryDelay::SetDeliveryDelay(const std::string& sessionID,
                                         std::chrono::nanoseconds delay) {
  std::lock_guard lock(delayMu_);
  delays_[sessionID] = delay;
}

void WithDeliveryDelay::SetDefaultDeliveryDelay(std::chrono::nanoseconds delay) {
  std::lock_guard lock(delayMu_);
  defaultDelay_ = delay;
}

std::chrono::nanoseconds WithDeliveryDelay::IntermediateEventDeliveryDelay(
    const std::string& sessionID) {
  std::lock_guard lock(delayMu_);
  // A per-session delay takes priority over the default.
  if (auto found = delays_.find(sessionID); found != delays_.end()) return found->second;
  return defaultDelay_;
}

base::Error WithSessionEventGroups::AppendSessionEvents(
    const base::Context& ctx, const std::string& sessionID,
    const std::vector<workercore::SessionEvent>& events) {
  {
    std::lock_guard lock(groupsMu_);
    // The batch size is recorded before any append, so a batch that fails part way is still listed
    // at its full size, and its remaining events are skipped by the TRY below. An empty batch
    // records 0 and appends nothing.
    groups_.push_back(events.size());
  }
  for (const workercore::SessionEvent& event : events)
    TRY(AppendSessionEvent(ctx, sessionID, event));
  return nullptr;
}

std::vector<std::size_t> WithSessionEventGroups::EventGroups() const {
  std::lock_guard lock(groupsMu_);
  return groups_;
}

}  // namespace testsupport
