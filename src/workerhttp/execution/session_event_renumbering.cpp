#include "workerhttp/execution/session_event_renumbering.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/sprintf.h"
#include "workerhttp/execution/session_event_batch.h"
#include "workerhttp/execution/terminal_commit.h"
#include "workerhttp/journal/journal_state.h"

namespace workerhttp {
namespace {

bool inLog(const journalSessionEvent& event, const std::string& sessionID, std::int64_t epoch) {
  return event.SessionID == sessionID && event.LogEpoch == epoch;
}

// The session's staged commits that hold its later events back, oldest first: the order
// in which they leave.
std::vector<journalTerminalCommit*> waitingCommits(JournalState& state,
                                                   const std::string& sessionID) {
  std::vector<journalTerminalCommit*> commits;
  for (auto& [command, commit] : state.pendingTerminalCommits)
    if (commit.Execution.SessionID == sessionID && commit.QueuedThrough != 0)
      commits.push_back(&commit);
  std::ranges::stable_sort(commits, {}, &journalTerminalCommit::QueuedThrough);
  return commits;
}

// The highest number that stays: latestSeq, or a number inside a commit staged without a
// hold, which may have left already and so keeps its numbers.
std::int64_t highestKept(const JournalState& state, const std::string& sessionID,
                         std::int64_t logEpoch, std::int64_t latestSeq) {
  std::int64_t highest = latestSeq;
  for (const auto& [command, commit] : state.pendingTerminalCommits) {
    if (commit.QueuedThrough != 0) continue;
    for (const journalSessionEvent& event : commit.Events)
      if (inLog(event, sessionID, logEpoch)) highest = std::max(highest, event.SessionSeq);
  }
  return highest;
}

// The session's events of the epoch in the order they leave.
struct sendingOrder {
  std::vector<journalSessionEvent*> Events{};
  std::vector<journalSessionEvent*> Ahead{};      // The queued events no commit holds back.
  std::vector<journalTerminalCommit*> Commits{};  // Those with an event among Events.
};

sendingOrder orderOfLeaving(JournalState& state, const std::string& sessionID,
                            std::int64_t logEpoch) {
  sendingOrder order;
  const std::vector<journalTerminalCommit*> commits = waitingCommits(state, sessionID);
  auto next = commits.begin();
  auto takeCommit = [&] {
    journalTerminalCommit* commit = *next++;
    const std::size_t before = order.Events.size();
    for (journalSessionEvent& event : commit->Events)
      if (inLog(event, sessionID, logEpoch)) order.Events.push_back(&event);
    if (order.Events.size() != before) order.Commits.push_back(commit);
  };
  // The pending list is in Sequence order, and a commit goes once every event numbered
  // up to its QueuedThrough went.
  auto& pending = state.pendingSessionEvents;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (!inLog(pending[i], sessionID, logEpoch)) continue;
    journalSessionEvent& event = pending.Change(i);
    while (next != commits.end() && event.Sequence > (*next)->QueuedThrough) takeCommit();
    if (next == commits.begin()) order.Ahead.push_back(&event);
    order.Events.push_back(&event);
  }
  while (next != commits.end()) takeCommit();
  // A commit made later takes every event queued by then ahead of it.
  std::vector<journalSessionEvent*> uncommitted;
  for (auto& [command, events] : state.pendingTerminalEvents) {
    if (state.pendingTerminalCommits.contains(command)) continue;
    for (journalSessionEvent& event : events)
      if (inLog(event, sessionID, logEpoch)) uncommitted.push_back(&event);
  }
  std::ranges::sort(uncommitted, {}, &journalSessionEvent::Sequence);
  order.Events.insert(order.Events.end(), uncommitted.begin(), uncommitted.end());
  return order;
}

// The copies of a commit's events staged under its command take the commit's numbers.
void followCommit(JournalState& state, const std::string& command,
                  const journalTerminalCommit& commit) {
  auto staged = state.pendingTerminalEvents.find(command);
  if (staged == state.pendingTerminalEvents.end()) return;
  for (journalSessionEvent& copy : staged->second) {
    auto same = std::ranges::find(commit.Events, copy.Sequence, &journalSessionEvent::Sequence);
    if (same == commit.Events.end()) continue;
    copy.SessionSeq = same->SessionSeq;
    copy.BatchID = same->BatchID;
  }
}

}  // namespace

base::Result<std::int64_t> renumberSessionLog(JournalState& state, const std::string& sessionID,
                                              std::int64_t logEpoch, std::int64_t latestSeq,
                                              std::int64_t nowUnixNanos) {
  const sendingOrder order = orderOfLeaving(state, sessionID, logEpoch);
  // Every number is checked before the first event changes.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t kept = highestKept(state, sessionID, logEpoch, latestSeq);
  if (kept < 0 ||
      static_cast<std::uint64_t>(kMax - kept) <= static_cast<std::uint64_t>(order.Events.size()))
    return base::Fail(base::Errorf("latest_seq %d leaves no room to renumber %d events", latestSeq,
                                   order.Events.size()));
  std::int64_t number = kept;
  for (journalSessionEvent* event : order.Events) {
    event->SessionSeq = ++number;
    event->BatchID = sessionEventBatchID(*event);
  }
  for (auto& [command, commit] : state.pendingTerminalCommits) {
    if (std::ranges::find(order.Commits, &commit) == order.Commits.end()) continue;
    commit.Identity = terminalCommitIdentity(commit);
    followCommit(state, command, commit);
  }
  // The queued events that were sealed or due leave in full batches, sealed now under
  // the save that holds their new numbers: one request per event would drain a long
  // queue at the pace of round trips, and a seal per batch would cost a save each.
  std::vector<journalSessionEvent*> due;
  for (journalSessionEvent* event : order.Ahead) {
    if (event->SendAfter > nowUnixNanos) break;
    due.push_back(event);
  }
  sealInFullBatches(due);
  return number + 1;
}

}  // namespace workerhttp
