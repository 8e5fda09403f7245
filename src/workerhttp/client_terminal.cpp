// The end of a turn: the atomic terminal commit of one claimed execution (its
// staged events, report and outcome in one request), staged in the journal before
// anything is sent, and the fallback to three separate calls for a backend that
// cannot commit atomically.
#include "workerhttp/client.h"

#include <algorithm>
#include <optional>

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
  eventSendLocks::sessionHold commits(commitLocks_, execution->SessionID);
  return commitTerminalLocked(ctx, execution, outcome, report);
}

workercore::TerminalEventCommit Client::CommitTerminalWithEvent(
    const base::Context& ctx, workercore::ExecutionHandle& execution, const std::string& outcome,
    const workercore::Report& report, const workercore::SessionEvent& event) {
  // A commit that will be refused leaves the event staged and saved on its own.
  if (!completeIdentity(execution, report) || !supportedOutcome(outcome)) {
    base::Error staging = StageTerminalEvent(ctx, report.SessionID, report.CommandID, event);
    return {.Staging = staging,
            .Commit = staging ? nullptr : CommitTerminal(ctx, execution, outcome, report)};
  }
  eventSendLocks::sessionHold commits(commitLocks_, execution->SessionID);
  base::Result<std::uint64_t> staged =
      stageTerminalEventUnsaved(report.SessionID, report.CommandID, event);
  if (!staged) return {.Staging = staged.error(), .Commit = nullptr};
  // Nothing leaves between the staging and the commit's save, which carries both: a
  // worker killed before that save has sent nothing of the turn's end, as one killed
  // before a save of the staged event alone, and one killed after it finds what the
  // two saves would have left, the commit staged with the event inside it.
  return {.Staging = nullptr,
          .Commit = commitTerminalLocked(ctx, execution, outcome, report, *staged)};
}

base::Error Client::commitTerminalLocked(const base::Context& ctx,
                                         workercore::ExecutionHandle& execution,
                                         const std::string& outcome,
                                         const workercore::Report& report,
                                         std::uint64_t stagedSave) {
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
          // Numbered under the general lock, every event of the session is either
          // before the commit or after it.
          .QueuedThrough = state.eventSequence,
      };
      commit.Identity = terminalCommitIdentity(commit);
      state.pendingTerminalCommits[key] = commit;
      state.journalExecutions[key] = journalExecution{*execution, "terminal_pending", outcome};
      built = true;
    }
    inflight_.insert(key);
  }
  // A commit staged earlier needs no save, but an event the caller staged still does.
  base::Error err = built ? journal_->Save() : journal_->SaveCovering(stagedSave);
  if (!err) err = sendSessionCommitsThrough(ctx, execution, commit);
  // The replay may take the command up again, whatever the result.
  clearInflight({key});
  return err;
}

base::Error Client::sendSessionCommitsThrough(const base::Context& ctx,
                                              workercore::ExecutionHandle& execution,
                                              const journalTerminalCommit& commit) {
  const std::string& session = commit.Execution.SessionID;
  for (;;) {
    // The session's oldest staged commit when it is older than this one, copied out
    // only then: a commit carries the turn's answer and events, which may be large.
    std::optional<journalTerminalCommit> earlier;
    {
      std::lock_guard lock(journal_->Mu());
      const JournalState& state = journal_->State();
      if (!state.pendingTerminalCommits.contains(commit.Execution.CommandID)) return nullptr;
      const journalTerminalCommit* oldest = &commit;  // This one on a tie.
      for (const auto& [command, staged] : state.pendingTerminalCommits)
        if (staged.Execution.SessionID == session && staged.QueuedThrough < oldest->QueuedThrough)
          oldest = &staged;
      inflight_.insert(oldest->Execution.CommandID);
      if (oldest->Execution.CommandID != commit.Execution.CommandID) earlier = *oldest;
    }
    if (!earlier) return sendTerminalCommit(ctx, execution, commit);
    // An earlier turn's commit that failed goes first, or this one waits with it.
    workercore::ExecutionHandle handle = earlier->Execution;
    base::Error err = sendTerminalCommit(ctx, handle, *earlier);
    clearInflight({earlier->Execution.CommandID});
    if (err) return err;
  }
}

base::Error Client::sendTerminalCommit(const base::Context& ctx,
                                       workercore::ExecutionHandle& execution,
                                       const journalTerminalCommit& staged) {
  const std::string& key = staged.Execution.CommandID;
  const std::string& session = staged.Execution.SessionID;
  // A commit staged by a save that failed is sent only once a save succeeds.
  TRY(journal_->EnsureSaved());
  // Every event numbered before the commit reaches the log first; those numbered after
  // it wait for it (commitHoldsLocked). The event lock is not held across the commit
  // itself: the session goes on numbering and queueing meanwhile, and other sessions
  // and the poll never wait for it. A caller that gives up (a shutdown) meanwhile leaves
  // the commit staged rather than wait for the session's batch on the wire.
  bool logMissing = false;
  {
    eventSendLocks::sessionHold events(eventLocks_, session, ctx);
    if (!events.Held()) return ctx.Err();
    if (base::Error err = flushDueSessionEventsLocked(ctx, session, &events)) {
      if (!sessionEventLogNotConfigured(err)) return err;
      logMissing = true;
    }
  }
  // A numbering conflict among the events ahead renumbers the commit's own after them:
  // what leaves is the commit as it is staged now, copied only when it changed.
  std::optional<journalTerminalCommit> renumbered;
  {
    std::lock_guard lock(journal_->Mu());
    const auto& commits = journal_->State().pendingTerminalCommits;
    auto current = commits.find(key);
    if (current == commits.end()) return nullptr;
    if (current->second.Identity != staged.Identity) renumbered = current->second;
  }
  const journalTerminalCommit& commit = renumbered ? *renumbered : staged;
  if (logMissing) return fallbackTerminalCommit(ctx, execution, commit);
  const std::string path =
      TRY(RoutePath("/worker/session-executions/{}/terminal-commit", {commit.Execution.ID}));
  transitionAcknowledgement ack;
  BackendCall call{.Method = "POST", .Path = path};
  call.Body = [&commit](base::json::Writer& writer) -> base::Error {
    return WriteTerminalCommitBody(writer, commit);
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
  // What the commit held back may leave now, with the session's sender: the commit's
  // caller may be the poll's replay, which never waits for a backlog. A failure leaves
  // the events queued for a later flush, and the commit stands.
  (void)sendInBackground(ctx, session, /*everything=*/true);
  return nullptr;
}

base::Error Client::fallbackTerminalCommit(const base::Context& ctx,
                                           workercore::ExecutionHandle& execution,
                                           const journalTerminalCommit& commit) {
  const std::string& session = commit.Execution.SessionID;
  eventSendLocks::sessionHold events(eventLocks_, session);
  std::optional<eventSendLocks::sessionHold> reports(std::in_place, reportLocks_, session);
  const std::string& key = commit.Execution.CommandID;
  {
    std::lock_guard lock(journal_->Mu());
    JournalState& state = journal_->State();
    // Each event keeps its own identity, so each leaves as a batch of its own.
    for (const journalSessionEvent& event : commit.Events) state.pendingSessionEvents.Insert(event);
    state.pendingTerminalEvents.erase(key);
    state.pendingTerminalCommits.erase(key);
    state.pendingReports.Append(journalReport{++state.reportSequence, commit.Report});
    eventsChangedLocked(session, /*from=*/0);
  }
  TRY(journal_->Save());
  // Not held while the session's events go: the poll's replay and the session's other
  // reports find the report waiting for them and go on.
  reports.reset();
  base::Error eventErr = flushDueSessionEventsLocked(ctx, session, &events);
  reports.emplace(reportLocks_, session);
  base::Error reportErr = flushReportsLocked(ctx, session);
  reports.reset();
  // The outcome goes whether or not the events and the report did: they stay queued
  // and leave with later flushes.
  workercore::ExecutionHandle staged = commit.Execution;
  TRY(Finish(ctx, staged, commit.Outcome));
  execution->Revision = staged->Revision;
  if (reportErr) return reportErr;
  return eventErr;
}

}  // namespace workerhttp
