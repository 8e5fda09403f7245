// The parts of the stopped journal's ownership proof that need no backend: the
// sessions and route generations the journal records, the owners it gives its turn
// boundaries, and the two shapes of a session-owner conflict the proof tolerates.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "workercore/execution.h"
#include "workerhttp/journal/journal_state.h"

namespace workerhttp {

// What the proof gathers from the journal.
struct stoppedJournalOwners {
  std::set<std::string> Sessions{};                        // Every session mentioned, trimmed.
  std::map<std::string, std::int64_t> RouteGenerations{};  // Per session, when 1 or more.
  std::map<std::string, workercore::Execution> ExecutionsByCommand{};
  std::map<std::string, std::string> ExactBoundaryOwners{};  // Boundary id -> session.

  // Adds the trimmed session; a route generation of 1 or more is recorded.
  // Failures: "stopped Worker journal contains an empty Session owner", "stopped
  // Worker journal contains conflicting Session route generations".
  base::Result<std::string> RecordSession(std::string_view sessionID, std::int64_t routeGeneration);
};

// The checks after the execution records (whose owners the caller has already read
// back and put into state.journalExecutions and owners.ExecutionsByCommand): reports,
// queued events, boundary terminals, staged terminal events and commits, boundary
// owners, then the sessions of sequences and event cursors. The first failure ends it.
base::Error collectStoppedJournalOwners(const JournalState& state, std::string_view workerID,
                                        std::string_view runtimeID, stoppedJournalOwners& owners);

// True when the journal holds work for the session: an execution record, a terminal
// commit, a queued report or event, a staged boundary terminal or a turn boundary.
bool stoppedSessionHasJournalWork(const std::string& sessionID, const JournalState& state);
// True when the session's only journal work is execution records, at least one, each
// with a worker id, a runtime id and a route generation of 1 or more.
bool historicalSessionHasExactExecutions(const std::string& sessionID, const JournalState& state);

// A 409 "state_conflict" reply whose detail is "worker state snapshot is unavailable".
bool isHistoricalSessionOwnerConflict(const base::Error& err);
// The same with the session owner "same_pc".
bool isSamePCSessionOwnerConflict(const base::Error& err);

}  // namespace workerhttp
