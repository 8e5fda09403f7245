/*
 * Checks a stopped worker's journal without contacting the backend. collectStoppedJournalOwners
 * walks the reports, queued events, boundary terminals, staged terminal events and commits,
 * boundaries, sequences and event cursors. It checks owners against the given worker and runtime
 * and fills stoppedJournalOwners through RecordSession, which trims ids and rejects conflicting
 * route generations. The session predicates ask whether a session still has journal work, or only
 * execution records with complete owners, and the conflict predicates recognize one 409 reply.
 */
#include "workerhttp/execution/stopped_journal_proof.h"

#include <algorithm>

#include "base/text/strings.h"
#include "workerhttp/request/errors.h"

namespace workerhttp {
namespace {

// An empty field makes no claim and is accepted.
bool emptyOr(std::string_view seen, std::string_view want) { return seen.empty() || seen == want; }

bool sameSession(std::string_view seen, const std::string& sessionID) {
  // Only the journal's value is trimmed, so sessionID must already be trimmed to match.
  return base::TrimSpace(seen) == sessionID;
}

bool hasExactOwner(const workercore::Execution& execution) {
  return !execution.WorkerID.empty() && !execution.RuntimeID.empty() &&
         execution.RouteGeneration >= 1;
}

// Work other than execution records: commits, reports, events, boundary terminals and
// boundaries.
bool sessionHasOtherWork(const std::string& sessionID, const JournalState& state) {
  auto commitOf = [&](const auto& item) {
    return sameSession(item.second.Execution.SessionID, sessionID);
  };
  auto reportOf = [&](const journalReport& report) {
    return sameSession(report.Report.SessionID, sessionID);
  };
  auto eventOf = [&](const journalSessionEvent& event) {
    return sameSession(event.SessionID, sessionID);
  };
  auto terminalOf = [&](const auto& item) { return sameSession(item.second.SessionID, sessionID); };
  auto boundaryOf = [&](const auto& item) { return sameSession(item.second.SessionID, sessionID); };
  return std::ranges::any_of(state.pendingTerminalCommits, commitOf) ||
         std::ranges::any_of(state.pendingReports, reportOf) ||
         std::ranges::any_of(state.pendingSessionEvents, eventOf) ||
         std::ranges::any_of(state.pendingBoundaryTerminals, terminalOf) ||
         std::ranges::any_of(state.boundaries, boundaryOf);
}

const backendResponseError* stateSnapshotConflict(const base::Error& err) {
  // Status, code and detail must all match; any other reply, or an error that is not a backend
  // response, gives null.
  const auto* response = base::As<backendResponseError>(err);
  if (response == nullptr || response->Status != 409 || response->Code != "state_conflict" ||
      response->Detail != "worker state snapshot is unavailable")
    return nullptr;
  return response;
}

base::Error checkReports(const JournalState& state, std::string_view workerID,
                         std::string_view runtimeID, stoppedJournalOwners& owners) {
  for (const journalReport& queued : state.pendingReports) {
    const workercore::Report& report = queued.Report;
    // A report may leave its owner fields empty, but a filled one must name exactly this worker
    // and runtime.
    if (!emptyOr(report.WorkerID, workerID) || !emptyOr(report.RuntimeID, runtimeID))
      return base::New("stopped Worker journal report owner does not match the exact source");
    // Only reports whose command has a known execution are checked against it; the others pass.
    if (auto execution = owners.ExecutionsByCommand.find(report.CommandID);
        execution != owners.ExecutionsByCommand.end() &&
        execution->second.SessionID != report.SessionID)
      return base::New("stopped Worker report Session does not match its execution");
    TRY(owners.RecordSession(report.SessionID, report.RouteGeneration));
  }
  return nullptr;
}

base::Error checkTerminals(const JournalState& state, std::string_view workerID,
                           std::string_view runtimeID, stoppedJournalOwners& owners) {
  for (const auto& [key, terminal] : state.pendingBoundaryTerminals) {
    // Only the runtime is checked for boundary terminals, and an empty one passes.
    if (!emptyOr(terminal.Command.RuntimeID, runtimeID))
      return base::New("stopped Worker journal boundary owner does not match the exact source");
    TRY(owners.RecordSession(terminal.SessionID, terminal.Command.RouteGeneration));
  }
  // Staged terminal events need an owner among the execution records or the staged commits of the
  // same command.
  for (const auto& [commandID, events] : state.pendingTerminalEvents)
    if (!owners.ExecutionsByCommand.contains(commandID) &&
        !state.pendingTerminalCommits.contains(commandID))
      return base::New("stopped Worker journal terminal events have no exact execution owner");
  for (const auto& [commandID, commit] : state.pendingTerminalCommits) {
    const workercore::Execution& execution = commit.Execution;
    // Unlike reports, a commit's owners must be filled in and match exactly.
    if (execution.WorkerID != workerID || execution.RuntimeID != runtimeID ||
        execution.CommandID.empty() || execution.SessionID.empty() ||
        commit.Report.SessionID != execution.SessionID)
      return base::New(
          "stopped Worker journal terminal commit owner does not match the exact source");
    TRY(owners.RecordSession(execution.SessionID, execution.RouteGeneration));
  }
  return nullptr;
}

base::Error checkBoundaryOwners(const JournalState& state, stoppedJournalOwners& owners) {
  auto name = [&owners](const std::string& boundaryID, const std::string& sessionID) {
    // The first session named for a boundary is kept: a repeat passes, a different one fails.
    auto [named, added] = owners.ExactBoundaryOwners.emplace(boundaryID, sessionID);
    if (!added && named->second != sessionID)
      return base::New("stopped Worker journal turn boundary has conflicting exact Session owners");
    return base::Error();
  };
  // These sessions were already recorded by checkTerminals, which runs first, so only the boundary
  // is named here.
  for (const auto& [key, terminal] : state.pendingBoundaryTerminals)
    TRY(name(terminal.BoundaryID, std::string(base::TrimSpace(terminal.SessionID))));
  for (const auto& [key, boundary] : state.boundaries) {
    // A boundary without a session is skipped and names no owner.
    if (boundary.SessionID.empty()) continue;
    // The boundary is named by the trimmed session that RecordSession returns.
    std::string sessionID = TRY(owners.RecordSession(boundary.SessionID, 0));
    TRY(name(key, sessionID));
  }
  return nullptr;
}

}  // namespace

base::Result<std::string> stoppedJournalOwners::RecordSession(std::string_view sessionID,
                                                              std::int64_t routeGeneration) {
  std::string trimmed(base::TrimSpace(sessionID));
  if (trimmed.empty())
    return base::Fail(base::New("stopped Worker journal contains an empty Session owner"));
  Sessions.insert(trimmed);
  // A generation below 1 records the session alone, so it never conflicts: (" s ", 2) then ("s",
  // 0) passes, but a later ("s", 3) fails.
  if (routeGeneration < 1) return trimmed;
  auto [recorded, added] = RouteGenerations.emplace(trimmed, routeGeneration);
  if (!added && recorded->second != routeGeneration)
    return base::Fail(
        base::New("stopped Worker journal contains conflicting Session route generations"));
  return trimmed;
}

base::Error collectStoppedJournalOwners(const JournalState& state, std::string_view workerID,
                                        std::string_view runtimeID, stoppedJournalOwners& owners) {
  // The terminal-event check in checkTerminals reads ExecutionsByCommand, which the caller fills
  // before this call.
  TRY(checkReports(state, workerID, runtimeID, owners));
  for (const journalSessionEvent& event : state.pendingSessionEvents)
    TRY(owners.RecordSession(event.SessionID, 0));
  TRY(checkTerminals(state, workerID, runtimeID, owners));
  TRY(checkBoundaryOwners(state, owners));
  // Sequences and cursors only add session names, never generations.
  for (const auto& [sessionID, sequence] : state.sequences) TRY(owners.RecordSession(sessionID, 0));
  for (const auto& [sessionID, cursor] : state.eventCursors)
    TRY(owners.RecordSession(sessionID, 0));
  return nullptr;
}

bool stoppedSessionHasJournalWork(const std::string& sessionID, const JournalState& state) {
  return std::ranges::any_of(state.journalExecutions,
                             [&](const auto& item) {
                               return sameSession(item.second.Execution.SessionID, sessionID);
                             }) ||
         sessionHasOtherWork(sessionID, state);
}

bool historicalSessionHasExactExecutions(const std::string& sessionID, const JournalState& state) {
  // Any non-execution work rules the session out at once.
  if (sessionHasOtherWork(sessionID, state)) return false;
  bool found = false;
  for (const auto& [commandID, record] : state.journalExecutions) {
    if (!sameSession(record.Execution.SessionID, sessionID)) continue;
    // One record without a complete owner rules out the whole session; with no records, found
    // stays false.
    if (!hasExactOwner(record.Execution)) return false;
    found = true;
  }
  return found;
}

bool isHistoricalSessionOwnerConflict(const base::Error& err) {
  return stateSnapshotConflict(err) != nullptr;
}

bool isSamePCSessionOwnerConflict(const base::Error& err) {
  const backendResponseError* response = stateSnapshotConflict(err);
  // A subset of isHistoricalSessionOwnerConflict: the same reply, also naming the owner "same_pc".
  return response != nullptr && response->SessionOwner == "same_pc";
}

}  // namespace workerhttp
