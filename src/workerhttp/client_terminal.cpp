// The end of a turn: the atomic terminal commit of one claimed execution (its
// staged events, report and outcome in one request), staged in the journal before
// anything is sent, and the fallback to three separate calls for a backend that
// cannot commit atomically.
#include "workerhttp/client.h"

#include <algorithm>

#include "base/json/writer.h"
#include "base/sprintf.h"
#include "workerhttp/execution/execution_claims.h"
#include "workerhttp/execution/execution_wire.h"
#include "workerhttp/execution/terminal_commit.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/request/classify.h"
#include "workerhttp/request/route_path.h"

namespace workerhttp {
namespace {

bool completeIdentity(const workercore::ExecutionHandle& execution,
                      const workercore::Report& report) {
  return execution && !execution->ID.empty() && !execution->CommandID.empty() &&
         report.SessionID == execution->SessionID && report.CommandID == execution->CommandID;
}

}  // namespace

base::Error Client::CommitTerminal(const base::Context& ctx, workercore::ExecutionHandle& execution,
                                   const std::string& outcome, const workercore::Report& report) {
  if (!completeIdentity(execution, report))
    return base::New("terminal commit identity is incomplete");
  if (!supportedOutcome(outcome))
    return base::Errorf("unsupported SessionExecution outcome %q", outcome);
  // No session event of any session goes out while the commit is under way, so
  // nothing can be numbered in between the flush and the commit, and the fallback
  // may send every session's events.
  eventSendLocks::allHold events(eventLocks_);
  const std::string key = execution->CommandID;
  journalTerminalCommit commit;
  bool built = false;
  {
    std::lock_guard lock(journal_->Mu());
    JournalState& state = journal_->State();
    if (auto staged = state.pendingTerminalCommits.find(key);
        staged != state.pendingTerminalCommits.end()) {
      commit = staged->second;  // A replay sends exactly what was staged.
    } else {
      auto stagedEvents = state.pendingTerminalEvents.find(key);
      const bool hasEvents =
          stagedEvents != state.pendingTerminalEvents.end() && !stagedEvents->second.empty();
      if (!state.journalExecutions.contains(key) && !hasEvents) return nullptr;
      commit = journalTerminalCommit{
          .Execution = *execution,
          .Outcome = outcome,
          .Report = report,
          .Events = hasEvents ? stagedEvents->second : std::vector<journalSessionEvent>{},
      };
      commit.Identity = terminalCommitIdentity(commit);
      state.pendingTerminalCommits[key] = commit;
      state.journalExecutions[key] = journalExecution{*execution, "terminal_pending", outcome};
      built = true;
    }
    inflight_.insert(key);
  }
  base::Error err = built ? journal_->Save() : nullptr;
  if (!err) err = sendTerminalCommit(ctx, execution, commit);
  // The replay may take the command up again, whatever the result.
  clearInflight({key});
  return err;
}

base::Error Client::sendTerminalCommit(const base::Context& ctx,
                                       workercore::ExecutionHandle& execution,
                                       const journalTerminalCommit& commit) {
  const std::string& key = commit.Execution.CommandID;
  // A commit staged by a save that failed is sent only once a save succeeds.
  TRY(journal_->EnsureSaved());
  // Every event numbered before the commit's own reaches the log first.
  if (base::Error err = flushDueSessionEventsLocked(ctx, commit.Report.SessionID)) {
    if (sessionEventLogNotConfigured(err)) return fallbackTerminalCommit(ctx, execution, commit);
    return err;
  }
  const std::string path =
      TRY(RoutePath("/worker/session-executions/{}/terminal-commit", {commit.Execution.ID}));
  transitionAcknowledgement ack;
  BackendCall call{.Method = "POST", .Path = path};
  call.Body = [&commit](base::json::Writer& writer) -> base::Error {
    WriteTerminalCommitBody(writer, commit);
    return nullptr;
  };
  call.Reply = DecodeRecord(&ack);
  if (base::Error err = core_->request(ctx, call)) {
    if (terminalCommitAtomicUnsupported(err)) return fallbackTerminalCommit(ctx, execution, commit);
    return err;
  }
  if (ack.ID != commit.Execution.ID || ack.Revision <= commit.Execution.Revision)
    return base::Errorf("SessionExecution %s returned an invalid terminal commit acknowledgement",
                        commit.Execution.ID);
  execution->Revision = ack.Revision;
  {
    std::lock_guard lock(journal_->Mu());
    JournalState& state = journal_->State();
    state.pendingTerminalCommits.erase(key);
    state.pendingTerminalEvents.erase(key);
    state.journalExecutions.erase(key);
    state.receipts.erase(key);
    executions_.erase(key);
    inflight_.erase(key);
    forgetSessionIfEndedLocked(commit.Report);
    // The next save carries the removal: a crash before it sends the commit again
    // under its identity, which the backend takes as a repeat.
    journal_->RideOnNextSaveLocked();
  }
  return nullptr;
}

base::Error Client::fallbackTerminalCommit(const base::Context& ctx,
                                           workercore::ExecutionHandle& execution,
                                           const journalTerminalCommit& commit) {
  std::lock_guard reports(reportMu_);
  const std::string& key = commit.Execution.CommandID;
  {
    std::lock_guard lock(journal_->Mu());
    JournalState& state = journal_->State();
    // Each event keeps its own identity, so each leaves as a batch of its own.
    auto& pending = state.pendingSessionEvents;
    pending.insert(pending.end(), commit.Events.begin(), commit.Events.end());
    std::ranges::stable_sort(pending, {}, &journalSessionEvent::Sequence);
    state.pendingTerminalEvents.erase(key);
    state.pendingTerminalCommits.erase(key);
    state.pendingReports.push_back(journalReport{++state.reportSequence, commit.Report});
    for (const journalSessionEvent& event : commit.Events) eventsChangedLocked(event.SessionID);
  }
  TRY(journal_->Save());
  base::Error eventErr = flushDueSessionEventsLocked(ctx, "*");
  base::Error reportErr = flushReportsLocked(ctx);
  // The outcome goes whether or not the events and the report did: they stay queued
  // and leave with later flushes.
  workercore::ExecutionHandle staged = commit.Execution;
  TRY(Finish(ctx, staged, commit.Outcome));
  execution->Revision = staged->Revision;
  if (reportErr) return reportErr;
  return eventErr;
}

}  // namespace workerhttp
