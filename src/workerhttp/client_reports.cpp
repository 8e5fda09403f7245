// Worker reports: journaled first, then sent strictly in queue order, one at a
// time, to POST /worker/sessions/{sid}/output. A startup report is numbered on the
// session's worker state sequence, the counter that also numbers command receipts.
#include "workerhttp/client.h"

#include <optional>

#include "base/json/writer.h"
#include "base/sprintf.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "workercore/command_error_report.h"
#include "workerhttp/execution/terminal_commit.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/request/classify.h"
#include "workerhttp/request/route_path.h"

namespace workerhttp {
namespace {

// The statuses after which the session's events must precede its report.
bool endsTurn(std::string_view status) {
  return status == "idle" || status == "error" || status == "stopped";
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
  const bool flushEvents = endsTurn(report.Status);
  std::optional<eventSendLocks::sessionHold> events;
  if (flushEvents) events.emplace(eventLocks_, report.SessionID);
  workercore::Report queued = TRY(reportToQueue(report));
  std::lock_guard reports(reportMu_);
  {
    std::lock_guard lock(journal_->Mu());
    JournalState& state = journal_->State();
    state.pendingReports.push_back(journalReport{++state.reportSequence, std::move(queued)});
  }
  TRY(journal_->Save());
  base::Error eventErr = flushEvents ? flushDueSessionEventsLocked(ctx, report.SessionID) : nullptr;
  return base::Join(eventErr, flushReportsLocked(ctx));
}

base::Error Client::recoverReports(const base::Context& ctx) {
  std::lock_guard reports(reportMu_);
  return flushReportsLocked(ctx);
}

base::Error Client::flushReportsLocked(const base::Context& ctx) {
  base::Error remembered;
  for (;;) {
    journalReport first;
    bool waits = false;
    {
      std::lock_guard lock(journal_->Mu());
      const auto& pending = journal_->State().pendingReports;
      if (pending.empty()) return remembered;
      first = pending.front();
      waits = endsTurn(first.Report.Status) && turnEndWaitsForEventsLocked(first.Report.SessionID);
    }
    // The report that ends a turn never overtakes the session's events: it stays first
    // in the queue until a later flush has sent them.
    if (waits)
      return base::Join(remembered,
                        base::Errorf("Worker report of Session %s waits for its queued session "
                                     "events",
                                     first.Report.SessionID));
    // A report queued by a save that failed leaves only once a save succeeds.
    TRY(journal_->EnsureSaved());
    base::Error err = sendReport(ctx, first.Report);
    // The report stays first in the queue and holds back those behind it.
    if (err && !definitiveClientRejection(err)) return err;
    if (err && !remembered) remembered = err;
    {
      std::lock_guard lock(journal_->Mu());
      auto& pending = journal_->State().pendingReports;
      if (!pending.empty() && pending.front().Sequence == first.Sequence)
        pending.erase(pending.begin());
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
  eventSaves_.erase(sessionID);
}

}  // namespace workerhttp
