// Recovery convergence: the replay of everything the journal still owes the backend
// (events, staged commits, boundary terminal receipts, reports) and the convergence
// of every journaled execution with the backend's view of it. The replay holds no
// lock across a request: it works from snapshots and, before forgetting an entry,
// checks that the entry is still exactly the one it examined and idle, so a change
// the runtime made meanwhile wins.
#include "workerhttp/client.h"

#include <algorithm>

#include "base/text/strings.h"
#include "workercore/preclaim_authority.h"
#include "workerhttp/execution/poll_wire.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/request/errors.h"
#include "workerhttp/request/route_path.h"

namespace workerhttp {
namespace {

using workercore::Execution;

// Terminal with a known outcome and no recovery outstanding.
bool settled(const executionObservationWire& seen, const Execution& journaled) {
  return seen.Revision > journaled.Revision && seen.Phase == "terminal" &&
         seen.ResultDisposition == "known" && !seen.RecoveryRequired &&
         (seen.Outcome == "succeeded" || seen.Outcome == "failed" || seen.Outcome == "cancelled");
}

bool resolved(const executionObservationWire& seen, const Execution& journaled) {
  return settled(seen, journaled) && !seen.RecoveryResolvedAt.empty();
}

bool namesExecution(const executionObservationWire& seen, const Execution& journaled) {
  return seen.ID == journaled.ID && seen.SessionID == journaled.SessionID &&
         seen.CommandID == journaled.CommandID && seen.OwnerWorkerID == journaled.WorkerID &&
         seen.OwnerRuntimeID == journaled.RuntimeID &&
         seen.OwnerRouteGeneration == journaled.RouteGeneration &&
         seen.ClaimID == journaled.ClaimID;
}

// The backend refuses a transition that the execution's state no longer allows.
bool conflict(const base::Error& err) {
  const auto* response = base::As<backendResponseError>(err);
  return response != nullptr && response->Status == 409;
}

// The backend reports an execution whose session is gone as invalid.
bool purgedExecution(const base::Error& err) {
  const auto* response = base::As<backendResponseError>(err);
  return response != nullptr && response->Status == 400 &&
         response->Code == "session_execution_invalid";
}

}  // namespace

base::Error Client::recoverOutstanding(const base::Context& ctx,
                                       const std::vector<std::string>& liveSessionIDs) {
  std::vector<base::Error> failures;
  failures.push_back(recoverSessionEvents(ctx, liveSessionIDs));

  std::map<std::string, journalTerminalCommit> commits;
  std::set<std::string> waitingCommits;
  std::map<std::string, journalExecution> entries;
  std::set<std::string> inflight;
  std::set<std::string> busy;
  {
    std::lock_guard lock(journal_->Mu());
    const JournalState& state = journal_->State();
    commits = state.pendingTerminalCommits;
    // A commit goes after the events numbered before it. While some are queued, they
    // leave with the event replay above, a budget at a time, or with the session's
    // sender, and the commit with a later replay: sending them here would hold the poll
    // for the session's whole backlog.
    for (const auto& [commandID, commit] : commits)
      if (commitWaitsForEventsLocked(commit)) waitingCommits.insert(commandID);
    entries = state.journalExecutions;
    inflight = inflight_;
    busy = inflight_;
    for (const auto& [commandID, execution] : executions_) busy.insert(commandID);
  }
  for (const auto& [commandID, commit] : commits) {
    if (inflight.contains(commandID) || waitingCommits.contains(commandID)) continue;
    // A session whose commits are being sent is left to the next replay: the poll never
    // waits for another commit's request.
    eventSendLocks::sessionHold sending(commitLocks_, commit.Execution.SessionID, std::try_to_lock);
    if (!sending.Held()) continue;
    workercore::ExecutionHandle execution = commit.Execution;
    failures.push_back(commitTerminalLocked(ctx, execution, commit.Outcome, commit.Report));
  }

  std::map<std::string, journalBoundaryTerminal> terminals;
  {
    std::lock_guard lock(journal_->Mu());
    terminals = journal_->State().pendingBoundaryTerminals;
  }
  for (const auto& [identity, terminal] : terminals)
    failures.push_back(flushBoundaryTerminal(ctx, identity, terminal));

  failures.push_back(recoverReports(ctx));

  for (const auto& [commandID, entry] : entries) {
    // A staged commit settles its execution itself when it is sent again.
    if (commits.contains(commandID)) continue;
    Execution execution = entry.Execution;
    if (entry.State == "recovery_required") {
      failures.push_back(observeResolvedRecovery(ctx, commandID, entry));
    } else if (entry.State == "terminal_pending") {
      // A live execution is not skipped: only the outcome request itself is.
      if (inflight.contains(commandID)) continue;
      base::Error err = sendOutcome(ctx, execution, entry.Outcome);
      if (!err) removeJournalExecutions({commandID});
      failures.push_back(err ? retireSettledExecution(ctx, commandID, entry, err) : nullptr);
    } else if (!busy.contains(commandID)) {
      if (entry.State == "claim_sending" && observeUnclaimedPreclaim(ctx, commandID, entry))
        continue;
      base::Error err = reconcileUnknown(ctx, commandID, execution);
      failures.push_back(err ? retireSettledExecution(ctx, commandID, entry, err) : nullptr);
    }
  }
  // What the backend acknowledged since the last save leaves the file now at the
  // latest, also when nothing else changes.
  failures.push_back(journal_->SaveRiding());
  return base::Join(std::move(failures));
}

base::Result<executionObservationWire> Client::observeExecution(const base::Context& ctx,
                                                                const Execution& execution) {
  const std::string path = TRY(RoutePath("/worker/session-executions/{}", {execution.ID}));
  executionObservationWire seen;
  BackendCall call{
      .Method = "GET",
      .Path = path,
      .Query = base::QueryValues{{"worker_id", {execution.WorkerID}},
                                 {"session_id", {execution.SessionID}},
                                 {"command_id", {execution.CommandID}},
                                 {"runtime_id", {execution.RuntimeID}},
                                 {"route_generation", {std::to_string(execution.RouteGeneration)}}},
  };
  call.Reply = DecodeRecord(&seen);
  TRY(core_->request(ctx, call));
  return seen;
}

bool Client::observeUnclaimedPreclaim(const base::Context& ctx, const std::string& commandID,
                                      const journalExecution& entry) {
  auto seen = observeExecution(ctx, entry.Execution);
  if (!seen || !workercore::PreclaimHasNoAuthority(entry.Execution, seen->Observation()))
    return false;
  // The journal lock is held from the deletion to its write, so no other write comes
  // between them.
  std::lock_guard journalLock(journal_->JournalMu());
  {
    std::lock_guard lock(journal_->Mu());
    auto& executions = journal_->State().journalExecutions;
    auto found = executions.find(commandID);
    if (found == executions.end() || found->second != entry || entry.State != "claim_sending" ||
        inflight_.contains(commandID) || executions_.contains(commandID) ||
        hasPendingTerminalEvidenceLocked(commandID))
      return true;
    executions.erase(found);
  }
  if (journal_->SaveLocked()) {
    // Put back what could not be written; a later pass examines it again.
    std::lock_guard lock(journal_->Mu());
    journal_->State().journalExecutions.try_emplace(commandID, entry);
  }
  return true;
}

base::Error Client::observeResolvedRecovery(const base::Context& ctx, const std::string& commandID,
                                            const journalExecution& entry) {
  const Execution& journaled = entry.Execution;
  auto seen = observeExecution(ctx, journaled);
  if (!seen) {
    if (purgedExecution(seen.error())) return retireDeletedSessionRecovery(ctx, commandID, entry);
    return seen.error();
  }
  if (!namesExecution(*seen, journaled))
    return base::New("exact stopped Worker execution observation changed owner or claim");
  if (!resolved(*seen, journaled)) return nullptr;  // Observed again before the next poll.
  {
    std::lock_guard lock(journal_->Mu());
    auto& executions = journal_->State().journalExecutions;
    auto found = executions.find(commandID);
    if (found == executions.end() || found->second != entry || inflight_.contains(commandID) ||
        executions_.contains(commandID))
      return base::New("stopped Worker execution journal changed during recovery observation");
    executions.erase(found);
  }
  // A failed write leaves the entry deleted in memory; the next write drops it from
  // the file too.
  return journal_->Save();
}

base::Error Client::retireSettledExecution(const base::Context& ctx, const std::string& commandID,
                                           const journalExecution& entry, base::Error refusal) {
  if (!conflict(refusal)) return refusal;
  auto seen = observeExecution(ctx, entry.Execution);
  if (!seen || !namesExecution(*seen, entry.Execution) || !settled(*seen, entry.Execution))
    return refusal;
  {
    std::lock_guard lock(journal_->Mu());
    auto& executions = journal_->State().journalExecutions;
    auto found = executions.find(commandID);
    if (found == executions.end() || found->second != entry || inflight_.contains(commandID) ||
        hasPendingTerminalEvidenceLocked(commandID))
      return refusal;
    executions.erase(found);
    executions_.erase(commandID);
    journal_->State().receipts.erase(commandID);
  }
  // A failed write leaves the entry retired in memory; the next write drops it from
  // the file too.
  return journal_->Save();
}

base::Error Client::retireDeletedSessionRecovery(const base::Context& ctx,
                                                 const std::string& commandID,
                                                 const journalExecution& entry) {
  const std::string& sessionID = entry.Execution.SessionID;
  const std::string path = TRY(RoutePath("/me/sessions/{}/state", {sessionID}));
  sessionStateWire session;
  BackendCall call{.Method = "GET", .Path = path};
  call.Reply = DecodeRecord(&session);
  TRY(core_->request(ctx, call));
  if (session.SessionID != sessionID || session.Lifecycle != "deleted")
    return base::New("purged execution has no exact owner Session deletion proof");
  std::lock_guard journalLock(journal_->JournalMu());
  {
    std::lock_guard lock(journal_->Mu());
    auto& executions = journal_->State().journalExecutions;
    auto found = executions.find(commandID);
    if (found == executions.end() || found->second != entry || entry.State != "recovery_required" ||
        inflight_.contains(commandID) || executions_.contains(commandID) ||
        hasPendingTerminalEvidenceLocked(commandID))
      return base::New("deleted Session recovery journal changed or retains active evidence");
    executions.erase(found);
  }
  base::Error err = journal_->SaveLocked();
  if (err) {
    std::lock_guard lock(journal_->Mu());
    journal_->State().journalExecutions.try_emplace(commandID, entry);
  }
  return err;
}

bool Client::hasPendingTerminalEvidenceLocked(const std::string& commandID) const {
  const JournalState& state = journal_->State();
  if (state.pendingTerminalCommits.contains(commandID)) return true;
  if (auto staged = state.pendingTerminalEvents.find(commandID);
      staged != state.pendingTerminalEvents.end() && !staged->second.empty())
    return true;
  return std::ranges::any_of(state.pendingBoundaryTerminals, [&](const auto& pending) {
    return pending.second.Command.ID == commandID;
  });
}

}  // namespace workerhttp
