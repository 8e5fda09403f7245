// Worker reports: journaled first, then sent to POST /worker/sessions/{sid}/output,
// each session's strictly in queue order, one at a time; sessions never wait for one
// another's reports. A startup report is numbered on the session's worker state
// sequence, the counter that also numbers command receipts.
#include "workerhttp/client.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/writer.h"
#include "base/sprintf.h"
#include "base/system/log.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "workercore/command_error_report.h"
#include "workerhttp/execution/terminal_commit.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/request/classify.h"
#include "workerhttp/request/route_path.h"

namespace workerhttp {
namespace {

// Whether the report ends a turn, which the session's events must precede.
bool endsTurn(const workercore::Report& report) {
  return report.Status == "idle" || report.Status == "error" || report.Status == "stopped";
}

bool completeStartupIdentity(const workercore::Report& report) {
  return !base::IsBlank(report.WorkerID) && !base::IsBlank(report.RuntimeID) &&
         !base::IsBlank(report.StartCommandID) && report.RouteGeneration >= 1;
}

}  // namespace

base::Result<workercore::Report> Client::reportToQueue(const workercore::Report& report) {
  if (base::IsBlank(report.SessionID) ||
      (base::IsBlank(report.Status) && !workercore::IsCommandErrorReport(report)))
    return base::Fail(base::New("Worker report identity is incomplete"));
  workercore::Report queued = report;
  if (!base::IsBlank(report.StartupState)) {
    if (!completeStartupIdentity(report))
      return base::Fail(base::New("Worker startup report identity is incomplete"));
    std::lock_guard lock(journal_->Mu());
    queued.WorkerStateSeq = ++journal_->State().sequences[report.SessionID];
    queued.WorkerObservedAt = base::FormatRFC3339Nano(now());
  }
  return queued;
}

base::Error Client::Report(const base::Context& ctx, const workercore::Report& report) {
  workercore::Report queued = TRY(reportToQueue(report));
  {
    eventSendLocks::sessionHold reports(reportLocks_, report.SessionID);
    {
      std::lock_guard lock(journal_->Mu());
      JournalState& state = journal_->State();
      state.pendingReports.Append(journalReport{++state.reportSequence, std::move(queued)});
    }
    TRY(journal_->Save());
  }
  // Journalled before any wait on the network: the session's batch on the wire holds its
  // event hold, and a caller that gives up (a shutdown) leaves the report to the replay
  // rather than wait for that batch.
  if (ctx.Err()) return ctx.Err();
  std::optional<eventSendLocks::sessionHold> events;
  base::Error eventErr;
  if (endsTurn(report)) {
    // The report's hold is not held while the session's events go, however long its
    // backlog: the poll's replay and this session's other reports find the report
    // waiting for them and go on.
    events.emplace(eventLocks_, report.SessionID, ctx);
    if (!events->Held()) return ctx.Err();
    eventErr = flushDueSessionEventsLocked(ctx, report.SessionID, &*events);
  }
  eventSendLocks::sessionHold reports(reportLocks_, report.SessionID);
  return base::Join(eventErr, flushReportsLocked(ctx, report.SessionID));
}

base::Error Client::QueueReport(const base::Context& ctx, const workercore::Report& report) {
  workercore::Report queued = TRY(reportToQueue(report));
  bool waitsForEvents = false;
  {
    std::lock_guard lock(journal_->Mu());
    JournalState& state = journal_->State();
    state.pendingReports.Append(journalReport{++state.reportSequence, std::move(queued)});
    waitsForEvents = endsTurn(report) && turnEndWaitsForEventsLocked(report.SessionID);
  }
  TRY(journal_->Save());
  if (ctx.Err()) return ctx.Err();
  if (waitsForEvents) {
    // The session's sender takes them all, held ones too, and the first replay after
    // them sends the report.
    if (base::Error notStarted = senders_.Wake(report.SessionID, /*everything=*/true))
      base::Logf("quorbel-worker: session event sender not started session=%s: %v",
                 report.SessionID, notStarted);
    return nullptr;
  }
  eventSendLocks::sessionHold reports(reportLocks_, report.SessionID, std::try_to_lock);
  if (!reports.Held()) return nullptr;
  return flushReportsLocked(ctx, report.SessionID);
}

base::Error Client::recoverReports(const base::Context& ctx) {
  std::vector<std::string> sessions;  // In the order of their first queued report.
  {
    std::lock_guard lock(journal_->Mu());
    for (const journalReport& queued : journal_->State().pendingReports)
      if (std::ranges::find(sessions, queued.Report.SessionID) == sessions.end())
        sessions.push_back(queued.Report.SessionID);
  }
  base::Error failures;
  for (const std::string& session : sessions) {
    // A session whose reports another thread is queueing or sending is left to that
    // thread, or to the next replay: the poll never waits for another thread's requests.
    eventSendLocks::sessionHold held(reportLocks_, session, std::try_to_lock);
    if (!held.Held()) continue;
    failures = base::Join(failures, flushReportsLocked(ctx, session));
  }
  return failures;
}

base::Error Client::flushReportsLocked(const base::Context& ctx, const std::string& sessionID) {
  auto ofSession = [&](const journalReport& queued) {
    return queued.Report.SessionID == sessionID;
  };
  base::Error remembered;
  for (;;) {
    journalReport first;
    bool waits = false;
    {
      std::lock_guard lock(journal_->Mu());
      const auto& pending = journal_->State().pendingReports;
      auto next = std::ranges::find_if(pending, ofSession);
      if (next == pending.end()) return remembered;
      first = *next;
      waits = endsTurn(first.Report) && turnEndWaitsForEventsLocked(sessionID);
    }
    // The report that ends a turn never overtakes the session's events: it stays the
    // session's first until a later flush has sent them.
    if (waits)
      return base::Join(remembered,
                        base::Errorf("Worker report of Session %s waits for its queued session "
                                     "events",
                                     sessionID));
    // A report queued by a save that failed leaves only once a save succeeds.
    TRY(journal_->EnsureSaved());
    base::Error err = sendReport(ctx, first.Report);
    // The report stays the session's first and holds back the session's others.
    if (err && !definitiveClientRejection(err)) return err;
    if (err && !remembered) remembered = err;
    {
      std::lock_guard lock(journal_->Mu());
      journal_->State().pendingReports.Erase(first.Sequence);
      if (!err) forgetSessionIfEndedLocked(first.Report);
      // The next save carries the removal: a crash before it sends the report again,
      // as a crash just after the reply would.
      journal_->RideOnNextSaveLocked();
    }
  }
}

base::Error Client::sendReport(const base::Context& ctx, const workercore::Report& report) {
  const std::string path = TRY(RoutePath("/worker/sessions/{}/output", {report.SessionID}));
  BackendCall call{.Method = "POST", .Path = path};
  call.Body = [&report](base::json::Writer& writer) -> base::Error {
    WriteWorkerReportBody(writer, report);
    return nullptr;
  };
  return core_->request(ctx, call);
}

void Client::forgetSessionIfEndedLocked(const workercore::Report& report) {
  if (report.Status != "stopped" && report.Status != "error") return;
  const std::string& sessionID = report.SessionID;
  JournalState& state = journal_->State();
  state.sequences.erase(sessionID);
  auto ofSession = [&](const journalSessionEvent& event) { return event.SessionID == sessionID; };
  if (std::ranges::any_of(state.pendingSessionEvents, ofSession)) return;
  for (const auto& [command, staged] : state.pendingTerminalEvents)
    if (std::ranges::any_of(staged, ofSession)) return;
  for (const auto& [command, commit] : state.pendingTerminalCommits)
    if (commit.Execution.SessionID == sessionID || std::ranges::any_of(commit.Events, ofSession))
      return;
  state.eventCursors.erase(sessionID);
  eventSaves_.Forget(sessionID);
}

}  // namespace workerhttp
