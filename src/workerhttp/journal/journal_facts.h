// Counting the journaled work that still awaits the backend, for the runtime's status
// reply (gate facts) and for an update cut-over.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "workerhttp/journal/journal_state.h"

namespace workerhttp {

// Answers whether a command's execution is live in this process or has a transition
// under way.
using ActiveExecution = std::function<bool(const std::string& commandID)>;

// The gate's backlog: executions in "recovery_required" or not active, reports, due
// session events (sealed, or open with SendAfter <= nowUnixNanos), boundary
// terminals, commands with staged terminal events, staged terminal commits.
std::int64_t countGateBacklog(const JournalState& state, std::int64_t nowUnixNanos,
                              const ActiveExecution& active);

struct cutoverCounts {
  std::int64_t Unflushed = 0;
  std::int64_t AcknowledgedUnknown = 0;  // Executions in "recovery_required".
};
// Every execution not in "recovery_required", boundary terminal, pending session
// event (due or not), report, staged terminal event and terminal commit is unflushed.
cutoverCounts countCutoverFacts(const JournalState& state);

}  // namespace workerhttp
