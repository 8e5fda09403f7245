/*
 * Counts the journaled entries that still await the backend in two ways. countGateBacklog weighs
 * executions against the caller's liveness answer and session events against the current time.
 * countCutoverFacts counts every entry, and keeps executions in recovery_required apart from the
 * rest. Both only read the state.
 */
#include "workerhttp/journal/journal_facts.h"

namespace workerhttp {
namespace {

constexpr std::string_view kRecoveryRequired = "recovery_required";

std::int64_t size(std::size_t count) { return static_cast<std::int64_t>(count); }

}  // namespace

std::int64_t countGateBacklog(const JournalState& state, std::int64_t nowUnixNanos,
                              const ActiveExecution& active) {
  std::int64_t backlog = 0;
  for (const auto& [command, entry] : state.journalExecutions) {
    // Without an ActiveExecution every execution counts; with one, only those in recovery_required
    // or not reported active count.
    if (entry.State == kRecoveryRequired || !active || !active(command)) ++backlog;
  }
  backlog += size(state.pendingReports.size());
  for (const journalSessionEvent& event : state.pendingSessionEvents) {
    if (event.SendAfter <= nowUnixNanos) ++backlog;
  }
  backlog += size(state.pendingBoundaryTerminals.size());
  // Adds one per command with staged events, not one per event, whereas countCutoverFacts counts
  // each event.
  backlog += size(state.pendingTerminalEvents.size());
  backlog += size(state.pendingTerminalCommits.size());
  return backlog;
}

cutoverCounts countCutoverFacts(const JournalState& state) {
  cutoverCounts counts;
  for (const auto& [command, entry] : state.journalExecutions) {
    if (entry.State == kRecoveryRequired)
      ++counts.AcknowledgedUnknown;
    else
      ++counts.Unflushed;
  }
  counts.Unflushed += size(state.pendingBoundaryTerminals.size());
  counts.Unflushed += size(state.pendingSessionEvents.size());
  counts.Unflushed += size(state.pendingReports.size());
  for (const auto& [command, events] : state.pendingTerminalEvents)
    counts.Unflushed += size(events.size());
  counts.Unflushed += size(state.pendingTerminalCommits.size());
  return counts;
}

}  // namespace workerhttp
