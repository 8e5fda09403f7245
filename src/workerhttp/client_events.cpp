// The session event log: numbering events under each session's cursor, staging and
// promoting a turn's final event, holding intermediate events back while nobody
// views the session, adopting the backend's cursors, and the send loop that brings
// the numbering back in line after a conflict or a cleared history.
#include "workerhttp/client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "base/concurrency/clock.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "base/system/log.h"
#include "base/text/strings.h"
#include "workercore/command.h"
#include "workercore/report.h"
#include "workerhttp/execution/session_event_batch.h"
#include "workerhttp/execution/session_event_renumbering.h"
#include "workerhttp/execution/session_event_split.h"
#include "workerhttp/execution/session_log_interest.h"
#include "workerhttp/journal/journal.h"
#include "workerhttp/request/classify.h"
#include "workerhttp/request/route_path.h"

namespace workerhttp {
namespace {

using workercore::SessionEvent;

constexpr std::string_view kCursorVersion = "session-event-cursor/v1";
constexpr std::chrono::seconds kHoldBack{5};
// SendAfter of an open event that is due now.
constexpr std::int64_t kDueNow = 1;
// The poll's replay starts no event batch after this, so that however large a backlog
// is, it holds the poll that brings new commands (a stop, say) for this long and the
// request under way at most; the rest goes with the next polls.
constexpr std::chrono::seconds kEventReplayBudget{1};

// Stamps a blank timestamp with now; a given one must parse and is kept as given.
base::Error stampEventTime(SessionEvent& event, base::Time now) {
  if (base::TrimSpace(event.EventAt).empty()) {
    event.EventAt = base::FormatRFC3339Nano(now);
    return nullptr;
  }
  base::Result<base::Time> parsed = base::ParseRFC3339(event.EventAt);
  return parsed ? nullptr : parsed.error();
}

// seq + count, or nullopt when that passes the largest 64-bit integer. Sequence
// numbers come from the backend, so every step past one is checked: a wrapped
// number would be saved into a journal that the next start refuses to load.
std::optional<std::int64_t> seqAfter(std::int64_t seq, std::size_t count) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (seq < 0 || count > static_cast<std::uint64_t>(kMax - seq)) return std::nullopt;
  return seq + static_cast<std::int64_t>(count);
}

bool sameLog(const journalSessionEvent& event, const std::string& sessionID, std::int64_t epoch) {
  return event.SessionID == sessionID && event.LogEpoch == epoch;
}

// The event as it is numbered: checked, stamped and split. `terminal` picks the
// staging texts. The event is moved from.
base::Result<std::vector<SessionEvent>> prepareEvent(const std::string& sessionID,
                                                     SessionEvent event, base::Time now,
                                                     bool terminal) {
  const std::string prefix = terminal ? "terminal " : "";
  if (sessionID.empty() || base::TrimSpace(event.Actor).empty() ||
      base::TrimSpace(event.Type).empty())
    return base::Fail(base::New(prefix + "Session event identity is incomplete"));
  if (base::Error err = stampEventTime(event, now))
    return base::Fail(base::Errorf("%sSession event timestamp is invalid: %w", prefix, err));
  return splitSessionEvent(event);
}

}  // namespace

base::Result<std::vector<journalSessionEvent>> Client::numberEventsLocked(
    const std::string& sessionID, const std::vector<SessionEvent>& pieces, bool staged) {
  JournalState& state = journal_->State();
  auto cursor = state.eventCursors.find(sessionID);
  if (cursor == state.eventCursors.end() || cursor->second.NextSeq < 1)
    return base::Fail(base::Errorf("Session %s has no accepted event cursor", sessionID));
  if (!seqAfter(cursor->second.NextSeq, pieces.size()))
    return base::Fail(base::Errorf("Session %s event cursor is exhausted at %d", sessionID,
                                   cursor->second.NextSeq));
  const base::Time at = now();
  std::vector<journalSessionEvent> numbered;
  for (const SessionEvent& piece : pieces) {
    journalSessionEvent queued{
        .SendAfter = staged ? 0 : base::UnixNano(at + piece.DeliveryDelay),
        .Sequence = ++state.eventSequence,
        .SessionID = sessionID,
        .LogEpoch = cursor->second.LogEpoch,
        .SessionSeq = cursor->second.NextSeq++,
        // Encoded once, here: every save copies these bytes. The delay is spent on
        // SendAfter; the encoding never holds it.
        .Event = encodedSessionEvent(piece),
    };
    queued.BatchID = sessionEventBatchID(queued);
    numbered.push_back(std::move(queued));
  }
  return numbered;
}

base::Error Client::queueEventsLocked(const std::string& sessionID,
                                      const std::vector<SessionEvent>& pieces) {
  std::vector<journalSessionEvent> numbered =
      TRY(numberEventsLocked(sessionID, pieces, /*staged=*/false));
  auto& pending = journal_->State().pendingSessionEvents;
  if (!numbered.empty()) eventsChangedLocked(sessionID, numbered.front().Sequence);
  for (journalSessionEvent& event : numbered) pending.Append(std::move(event));
  return nullptr;
}

void Client::eventsChangedLocked(const std::string& sessionID, std::uint64_t from) {
  eventSaves_.Changed(sessionID, from, journal_->NextSaveLocked(), journal_->SavedThroughLocked());
}

std::uint64_t Client::eventsSavedByLocked(const std::string& sessionID,
                                          std::uint64_t through) const {
  return eventSaves_.SaveFor(sessionID, through);
}

base::Error Client::AppendSessionEvent(const base::Context& ctx, const std::string& sessionID,
                                       const SessionEvent& event) {
  return AppendSessionEvents(ctx, sessionID, {event});
}

base::Error Client::AppendSessionEvents(const base::Context& ctx, const std::string& sessionID,
                                        const std::vector<SessionEvent>& events) {
  const std::string session(base::TrimSpace(sessionID));
  std::vector<SessionEvent> taken = events;
  const queuedEvents queued = TRY(queueSessionEventsUnsaved(session, taken));
  // A journal kept in memory only has no save to wait for, but its queue has the same
  // bound: nothing else would pace the agent.
  if (queued.Events == 0) return nullptr;
  return saveAndAwaitUnsentRoom(ctx, session, queued, /*boundMultiple=*/1);
}

base::Error Client::saveAndAwaitUnsentRoom(const base::Context& ctx, const std::string& sessionID,
                                           const queuedEvents& queued, std::size_t boundMultiple) {
  // Waited for without any lock, so that sessions appending at once share one save.
  // Until it is done, a send of these events waits for it (eventsSavedByLocked).
  TRY(journal_->SaveCovering(queued.Save));
  TRY(sendInBackground(ctx, sessionID, queued.Undelayed));
  return awaitUnsentRoom(ctx, sessionID, boundMultiple);
}

bool Client::SessionEventsUnsent(const std::string& sessionID) {
  const std::string session(base::TrimSpace(sessionID));
  std::lock_guard lock(journal_->Mu());
  return std::ranges::any_of(
      journal_->State().pendingSessionEvents,
      [&](const journalSessionEvent& event) { return event.SessionID == session; });
}

base::Error Client::QueueSessionEvents(const base::Context& ctx, const std::string& sessionID,
                                       std::vector<SessionEvent>& events) {
  const std::string session(base::TrimSpace(sessionID));
  const queuedEvents queued = TRY(queueSessionEventsUnsaved(session, events));
  {
    std::lock_guard lock(journal_->Mu());
    if (queued.Events == 0 || ctx.Err() || !unsentPastBoundLocked(session, kStopTakeBoundMultiple))
      return nullptr;
  }
  // What a live agent goes on writing until it confirms its stop is taken as fast as
  // the backend takes it, not held whole: its reading waits here, as an append's does.
  return saveAndAwaitUnsentRoom(ctx, session, queued, kStopTakeBoundMultiple);
}

base::Error Client::SendQueuedSessionEvents(const base::Context& ctx, const std::string& sessionID,
                                            bool everything) {
  const std::string session(base::TrimSpace(sessionID));
  TRY(journal_->Save());
  TRY(sendInBackground(ctx, session, everything));
  return SettleSessionEvents(ctx, session);
}

base::Error Client::SettleSessionEvents(const base::Context& ctx, const std::string& sessionID) {
  return senders_.Settle(ctx, std::string(base::TrimSpace(sessionID)));
}

base::Result<Client::queuedEvents> Client::queueSessionEventsUnsaved(
    const std::string& sessionID, std::vector<SessionEvent>& events) {
  const base::Time at = now();
  std::vector<SessionEvent> pieces;
  bool undelayed = false;
  for (SessionEvent& event : events) {
    undelayed = undelayed || event.DeliveryDelay <= std::chrono::nanoseconds::zero();
    std::vector<SessionEvent> split =
        TRY(prepareEvent(sessionID, std::move(event), at, /*terminal=*/false));
    pieces.insert(pieces.end(), std::make_move_iterator(split.begin()),
                  std::make_move_iterator(split.end()));
  }
  events.clear();
  if (pieces.empty()) return queuedEvents{};
  std::lock_guard lock(journal_->Mu());
  TRY(queueEventsLocked(sessionID, pieces));
  // The sender would seal the session's head batch first, and each full batch behind it
  // as it comes to it; sealed now, the save that carries the events carries their seals
  // too, and a backlog's sends need no save of their own. As the sender would, it stops
  // at a staged commit: a batch never spans one.
  if (undelayed) {
    auto& pending = journal_->State().pendingSessionEvents;
    // The seals take open events only: the session's first open one on may change.
    auto firstOpen = std::ranges::find_if(pending, [&](const journalSessionEvent& event) {
      return event.SessionID == sessionID && event.SendAfter != 0;
    });
    if (firstOpen != pending.end()) eventsChangedLocked(sessionID, firstOpen->Sequence);
    const std::int64_t sealedAt = base::UnixNano(now());
    const sessionEventHolds holds = commitHoldsLocked();
    (void)nextSessionEventBatch(pending, sessionID, sealedAt, holds);
    sealFullBatchesAhead(pending, sessionID, sealedAt, holds);
  }
  return queuedEvents{
      .Events = pieces.size(), .Save = journal_->NextSaveLocked(), .Undelayed = undelayed};
}

base::Error Client::sendInBackground(const base::Context& ctx, const std::string& sessionID,
                                     bool everything) {
  base::Error notStarted = senders_.Wake(sessionID, everything);
  if (!notStarted) return nullptr;
  base::Logf("quorbel-worker: session event sender not started session=%s: %v", sessionID,
             notStarted);
  eventSendLocks::sessionHold held(eventLocks_, sessionID);
  return flushDueSessionEventsLocked(ctx, sessionID, &held, /*dueOnly=*/!everything);
}

base::Error Client::senderRound(const std::string& sessionID, bool everything) {
  // Only this session's events: other sessions' leave with their own senders, their
  // turn ends and the poll's replay, so sessions never wait for one another's sends.
  // Between two batches the hold goes to whoever waits for it (the poll adopting
  // cursors, a report ending the turn, the cut-over), however long the backlog grows.
  eventSendLocks::sessionHold held(eventLocks_, sessionID);
  return flushDueSessionEventsLocked(auth_.Background(), sessionID, &held,
                                     /*dueOnly=*/!everything);
}

base::Error Client::awaitUnsentRoom(const base::Context& ctx, const std::string& sessionID,
                                    std::size_t boundMultiple) {
  for (;;) {
    const std::uint64_t seen = senders_.Progress();
    {
      std::lock_guard lock(journal_->Mu());
      if (!unsentPastBoundLocked(sessionID, boundMultiple)) return nullptr;
    }
    TRY(senders_.WaitProgress(ctx, seen));
    // A round that failed ended its sender: the batch that left came from another
    // thread (the poll's replay, a commit), and the sender tries again behind it.
    TRY(sendInBackground(ctx, sessionID, /*everything=*/false));
  }
}

bool Client::unsentPastBoundLocked(const std::string& sessionID, std::size_t boundMultiple) const {
  // A backend without an event log takes none of them: waiting would free nothing.
  if (eventLogMissing_) return false;
  const SessionEventOptions& bound = config_.Events;
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (const journalSessionEvent& event : journal_->State().pendingSessionEvents) {
    if (event.SessionID != sessionID) continue;
    ++count;
    bytes += event.Event.Bytes().size();
  }
  // Written so that it cannot overflow: a limit past what the multiple can reach is none.
  auto past = [boundMultiple](std::size_t held, std::size_t limit) {
    return limit <= std::numeric_limits<std::size_t>::max() / boundMultiple &&
           held > limit * boundMultiple;
  };
  return past(count, bound.MaxUnsentEvents) || past(bytes, bound.MaxUnsentBytes);
}

base::Error Client::ReportWithEvent(const base::Context& ctx, const workercore::Report& report,
                                    const SessionEvent& event) {
  const std::string session(base::TrimSpace(report.SessionID));
  base::Result<std::vector<SessionEvent>> pieces =
      prepareEvent(session, event, now(), /*terminal=*/false);
  // Only this session's events: other sessions' leave with their own sends and the
  // poll's replay, so the report never waits for another session's send.
  eventSendLocks::sessionHold events(eventLocks_, session);
  base::Result<workercore::Report> queued = reportToQueue(report);
  std::optional<eventSendLocks::sessionHold> reports;
  if (queued) reports.emplace(reportLocks_, report.SessionID);
  base::Error eventErr = pieces ? nullptr : pieces.error();
  {
    std::lock_guard lock(journal_->Mu());
    JournalState& state = journal_->State();
    if (queued)
      state.pendingReports.Append(journalReport{++state.reportSequence, std::move(*queued)});
    if (pieces) eventErr = queueEventsLocked(session, *pieces);
  }
  // One save makes both durable before either request: a worker that dies while the
  // report is on the wire still owes, and later sends, the event too.
  TRY(journal_->Save());
  base::Error reportErr = queued ? flushReportsLocked(ctx, report.SessionID) : queued.error();
  reports.reset();  // The session's later reports need not wait for its events.
  const bool delayed = event.DeliveryDelay > std::chrono::nanoseconds::zero();
  return base::Join(reportErr, eventErr,
                    flushDueSessionEventsLocked(ctx, session, &events, /*dueOnly=*/delayed));
}

base::Error Client::StageTerminalEvent(const base::Context&, const std::string& sessionID,
                                       const std::string& commandID, const SessionEvent& event) {
  const std::uint64_t save = TRY(stageTerminalEventUnsaved(sessionID, commandID, event));
  // The staged answer is on disk before staging returns: a worker killed before the
  // commit still owes it. Waited for without the event lock, so that sessions staging
  // at once share one save.
  return journal_->SaveCovering(save);
}

base::Result<std::uint64_t> Client::stageTerminalEventUnsaved(const std::string& sessionID,
                                                              const std::string& commandID,
                                                              const SessionEvent& event) {
  const std::string session(base::TrimSpace(sessionID));
  const std::string command(base::TrimSpace(commandID));
  if (command.empty())
    return base::Fail(base::New("terminal Session event identity is incomplete"));
  std::vector<SessionEvent> pieces = TRY(prepareEvent(session, event, now(), /*terminal=*/true));
  // Numbered under the general lock only, as appends are: an agent's answer, staged again
  // with each assistant message, never waits for the session's batch on the wire.
  std::lock_guard lock(journal_->Mu());
  std::vector<journalSessionEvent> numbered =
      TRY(numberEventsLocked(session, pieces, /*staged=*/true));
  auto& staged = journal_->State().pendingTerminalEvents[command];
  // A send of these events waits for this save too, so a promotion that rides on it
  // never sends staged events the file lacks: promoted, they keep their Sequences.
  if (!numbered.empty()) eventsChangedLocked(session, numbered.front().Sequence);
  staged.insert(staged.end(), numbered.begin(), numbered.end());
  return journal_->NextSaveLocked();
}

base::Error Client::PromoteTerminalEvents(const base::Context& ctx, const std::string& commandID) {
  const std::string command(base::TrimSpace(commandID));
  if (command.empty()) return nullptr;
  auto stagedSession = [&]() -> std::string {
    const JournalState& state = journal_->State();
    auto staged = state.pendingTerminalEvents.find(command);
    if (staged == state.pendingTerminalEvents.end() || staged->second.empty()) return {};
    return staged->second.front().SessionID;
  };
  std::string session;
  {
    // Under the general lock only: a commit takes the staged events under it too, and
    // the loop promoting them never waits for a batch in flight.
    std::lock_guard lock(journal_->Mu());
    session = stagedSession();
    if (session.empty()) return nullptr;
    JournalState& state = journal_->State();
    auto staged = state.pendingTerminalEvents.find(command);
    // Staged, each was sealed as a batch of its own; promoted, it is due and open, so
    // that a stream of answers leaves in shared batches rather than a request each.
    const std::int64_t due = base::UnixNano(now());
    for (journalSessionEvent& event : staged->second) {
      event.SendAfter = due;
      state.pendingSessionEvents.Insert(std::move(event));
    }
    state.pendingTerminalEvents.erase(staged);
    // The events were saved, sealed, as staged, and a load puts staged events whose
    // commit is gone back into the queue in numbering order: a crash before the next
    // save redoes this promotion, so it needs no save of its own. Their send still
    // waits for the save that staged them, and a batch that takes them for the save
    // that seals it.
    journal_->RideOnNextSaveLocked();
  }
  return sendInBackground(ctx, session, /*everything=*/true);
}

std::chrono::nanoseconds Client::IntermediateEventDeliveryDelay(const std::string& sessionID) {
  const base::Time at = now();
  std::lock_guard lock(journal_->Mu());
  if (logInterestUntil_ && *logInterestUntil_ > at && !viewedSessions_.contains(sessionID))
    return kHoldBack;
  return std::chrono::nanoseconds::zero();
}

sessionEventHolds Client::commitHoldsLocked() const {
  sessionEventHolds holds;
  for (const auto& [command, commit] : journal_->State().pendingTerminalCommits) {
    if (commit.QueuedThrough == 0) continue;
    auto [hold, added] = holds.try_emplace(commit.Execution.SessionID, commit.QueuedThrough);
    if (!added) hold->second = std::min(hold->second, commit.QueuedThrough);
  }
  return holds;
}

bool Client::turnEndWaitsForEventsLocked(const std::string& sessionID) const {
  return !eventLogMissing_ && std::ranges::any_of(journal_->State().pendingSessionEvents,
                                                  [&](const journalSessionEvent& e) {
                                                    return e.SessionID == sessionID;
                                                  });
}

bool Client::commitWaitsForEventsLocked(const journalTerminalCommit& commit) const {
  return !eventLogMissing_ && commit.QueuedThrough != 0 &&
         std::ranges::any_of(journal_->State().pendingSessionEvents,
                             [&](const journalSessionEvent& e) {
                               return e.SessionID == commit.Execution.SessionID &&
                                      e.Sequence <= commit.QueuedThrough;
                             });
}

base::Error Client::adoptEventCursors(const std::vector<workercore::Command>& commands) {
  // Each cursor changes only its own session's queue, so it is adopted under that
  // session's hold alone: the poll never waits for another session's batch on the wire,
  // nor keeps other sessions' sends (a stopped session's last events) waiting meanwhile.
  // Most polls bring no cursor (inputs and stops carry none).
  std::map<std::string, std::vector<const workercore::Command*>> bySession;
  for (const workercore::Command& command : commands) {
    std::string session(base::TrimSpace(command.SessionID));
    if (command.EventCursorVersion == kCursorVersion && !session.empty())
      bySession[std::move(session)].push_back(&command);
  }
  bool changed = false;
  std::vector<const workercore::Command*> refused;
  for (const auto& [session, cursors] : bySession) {
    eventSendLocks::sessionHold hold(eventLocks_, session);
    std::lock_guard lock(journal_->Mu());
    JournalState& state = journal_->State();
    auto drop = [&](auto known) {
      changed |= state.pendingSessionEvents.EraseIf([&](const journalSessionEvent& e) {
        return e.SessionID == session && known(e);
      }) > 0;
    };
    for (const workercore::Command* command : cursors) {
      if (command->LogEpoch < 0 || command->LatestSeq < 0) continue;
      // The cursor would take latest_seq + 1, and its first event the number after.
      if (!seqAfter(command->LatestSeq, 2)) {
        refused.push_back(command);
        continue;
      }
      auto cursor = state.eventCursors.find(session);
      if (cursor == state.eventCursors.end() || cursor->second.LogEpoch < command->LogEpoch) {
        state.eventCursors[session] = eventCursor{command->LogEpoch, command->LatestSeq + 1};
        changed = true;
        drop([&](const journalSessionEvent& e) { return e.LogEpoch < command->LogEpoch; });
        continue;
      }
      if (cursor->second.LogEpoch != command->LogEpoch) continue;
      drop([&](const journalSessionEvent& e) {
        return e.LogEpoch == command->LogEpoch && e.SessionSeq <= command->LatestSeq;
      });
      if (cursor->second.NextSeq < command->LatestSeq + 1) {
        cursor->second.NextSeq = command->LatestSeq + 1;
        changed = true;
      }
    }
  }
  for (const workercore::Command* command : refused)
    base::Logf(
        "quorbel-worker: refused event cursor session=%s log_epoch=%d latest_seq=%d: no room "
        "for another event",
        std::string(base::TrimSpace(command->SessionID)), command->LogEpoch, command->LatestSeq);
  if (!changed) return nullptr;
  senders_.Progressed();
  return journal_->Save();
}

base::Error Client::adoptLogInterest(const std::optional<sessionLogInterest>& interest) {
  // Under the general lock only: it changes no batch's events, only when held ones are
  // due, so the poll never waits here for a batch on the wire.
  const base::Time at = now();
  bool changed = false;
  {
    std::lock_guard lock(journal_->Mu());
    viewedSessions_.clear();
    logInterestUntil_.reset();
    if (interest && interest->Valid()) {
      logInterestUntil_ = at + std::chrono::milliseconds(interest->TTLMS);
      viewedSessions_.insert(interest->ActiveSessionIDs.begin(), interest->ActiveSessionIDs.end());
    }
    auto& pending = journal_->State().pendingSessionEvents;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const journalSessionEvent& event = pending[i];
      if (event.SendAfter <= kDueNow) continue;
      if (logInterestUntil_ && !viewedSessions_.contains(event.SessionID)) continue;
      pending.Change(i).SendAfter = kDueNow;
      eventsChangedLocked(event.SessionID, event.Sequence);
      changed = true;
    }
  }
  return changed ? journal_->Save() : nullptr;
}

base::Error Client::recoverSessionEvents(const base::Context& ctx,
                                         const std::vector<std::string>& liveSessionIDs) {
  std::set<std::string, std::less<>> sessions;
  {
    std::lock_guard lock(journal_->Mu());
    for (const journalSessionEvent& event : journal_->State().pendingSessionEvents)
      sessions.insert(event.SessionID);
  }
  const base::Clock::SteadyTime lastStart = clock_.SteadyNow() + kEventReplayBudget;
  base::Error failures;
  for (const std::string& session : sessions) {
    // A session whose events are on their way already, or whose sender is about to send
    // them, is left to that send, or to the next replay: the poll never waits for
    // another thread's event requests.
    if (senders_.Running(session)) continue;
    // A live session's sender may be between two rounds: it is woken rather than its
    // batches sent here, where each would hold the poll by a request and a save.
    if (std::ranges::find(liveSessionIDs, session) != liveSessionIDs.end() &&
        !senders_.Wake(session, /*everything=*/false))
      continue;
    eventSendLocks::sessionHold held(eventLocks_, session, std::try_to_lock);
    if (!held.Held()) continue;
    failures = base::Join(
        failures, flushDueSessionEventsLocked(ctx, session, &held, /*dueOnly=*/true, lastStart));
  }
  return failures;
}

base::Error Client::flushSessionEvents(const base::Context& ctx, std::string_view filter) {
  eventSendLocks::allHold events(eventLocks_);
  return flushDueSessionEventsLocked(ctx, filter, /*hold=*/nullptr);
}

base::Error Client::flushDueSessionEventsLocked(
    const base::Context& ctx, std::string_view filter, eventSendLocks::sessionHold* hold,
    bool dueOnly, std::optional<std::chrono::steady_clock::time_point> lastStart) {
  base::Error remembered;
  for (bool firstBatch = true;; firstBatch = false) {
    if (lastStart && clock_.SteadyNow() > *lastStart) return remembered;
    if (hold != nullptr && !firstBatch) {
      // The poll's replay leaves the rest to whoever wants the session; any other flush
      // lets them go first and goes on after them.
      const bool replay = lastStart.has_value();
      if (replay && (hold->Wanted() || senders_.Running(std::string(filter)))) return remembered;
      if (!replay) hold->Yield();
    }
    sessionEventBatch next;
    std::uint64_t save = 0;
    {
      std::lock_guard lock(journal_->Mu());
      auto& pending = journal_->State().pendingSessionEvents;
      const std::int64_t at = base::UnixNano(now());
      const sessionEventHolds holds = commitHoldsLocked();
      next = nextSessionEventBatch(pending, filter, at, holds, dueOnly);
      if (next.Events.empty()) return remembered;
      // A seal needs a save before the send; the full batches behind it ride on that
      // save too, so the next rounds need none.
      const journalSessionEvent& head = next.Events.front();
      if (next.SealedNow) {
        sealFullBatchesAhead(pending, head.SessionID, at, holds);
        eventsChangedLocked(head.SessionID, head.Sequence);
      }
      save = eventsSavedByLocked(head.SessionID, next.Events.back().Sequence);
    }
    // Nothing leaves before the save that holds it: the last change to its events (their
    // queueing, seal or renumbering; not a later group's), and whatever a failed save
    // left unsaved.
    TRY(journal_->SaveThrough(save));
    if (!journal_->LedgerError().empty()) TRY(journal_->EnsureSaved());
    const std::vector<journalSessionEvent>& batch = next.Events;
    base::Error err = sendSessionEvent(ctx, batch);
    const journalSessionEvent& first = batch.front();
    {
      std::lock_guard lock(journal_->Mu());
      if (!err) eventLogMissing_ = false;
      if (err && sessionEventLogNotConfigured(err)) eventLogMissing_ = true;
    }
    if (err && staleSessionEventEpoch(err)) {
      if (!remembered) remembered = err;
      {
        std::lock_guard lock(journal_->Mu());
        JournalState& state = journal_->State();
        state.pendingSessionEvents.EraseIf([&](const journalSessionEvent& e) {
          return sameLog(e, first.SessionID, first.LogEpoch);
        });
        if (auto cursor = state.eventCursors.find(first.SessionID);
            cursor != state.eventCursors.end() && cursor->second.LogEpoch == first.LogEpoch)
          state.eventCursors.erase(cursor);
      }
      senders_.Progressed();
      // Saved at once: a cursor of the stale epoch back after a crash would number new
      // events into a log the backend has closed.
      TRY(journal_->Save());
    } else if (std::optional<std::int64_t> latest =
                   err ? sessionEventConflictCursor(err, first.LogEpoch, first.SessionSeq)
                       : std::nullopt) {
      base::Error refused;
      {
        std::lock_guard lock(journal_->Mu());
        refused = renumberAfterConflictLocked(first.SessionID, first.LogEpoch, *latest);
      }
      if (refused) {
        base::Logf("quorbel-worker: refused session event conflict reply session=%s: %v",
                   first.SessionID, refused);
        // Nothing was renumbered: the batch goes again, unchanged, with a later flush.
        return base::Errorf("Session %s event conflict reply refused: %w", first.SessionID,
                            refused);
      }
      // Saved before the renumbered batch leaves: sent again under its old numbers
      // after a crash, events the backend already holds would be numbered once more.
      TRY(journal_->Save());
    } else if (err && !definitiveClientRejection(err)) {
      return err;  // The batch stays sealed and goes again, unchanged, with a later flush.
    } else {
      if (err && !remembered) remembered = err;
      {
        std::lock_guard lock(journal_->Mu());
        journal_->State().pendingSessionEvents.EraseIf([&](const journalSessionEvent& e) {
          return e.SessionID == first.SessionID && e.BatchID == first.BatchID;
        });
        // The next save carries the removal: a crash before it sends the batch again
        // under its identity, which the backend takes as a repeat (or refuses again).
        journal_->RideOnNextSaveLocked();
      }
      senders_.Progressed();
    }
  }
}

base::Error Client::renumberAfterConflictLocked(const std::string& sessionID, std::int64_t logEpoch,
                                                std::int64_t latestSeq) {
  JournalState& state = journal_->State();
  const std::int64_t next =
      TRY(renumberSessionLog(state, sessionID, logEpoch, latestSeq, base::UnixNano(now())));
  state.eventCursors[sessionID] = eventCursor{logEpoch, next};
  eventsChangedLocked(sessionID, /*from=*/0);
  return nullptr;
}

base::Error Client::sendSessionEvent(const base::Context& ctx,
                                     const std::vector<journalSessionEvent>& batch) {
  const std::string path = TRY(RoutePath("/worker/sessions/{}/events", {batch.front().SessionID}));
  BackendCall call{.Method = "POST", .Path = path};
  call.Body = [&batch](base::json::Writer& writer) -> base::Error {
    return WriteSessionEventBatch(writer, batch);
  };
  return core_->request(ctx, call);
}

}  // namespace workerhttp
