// Decoding the journal file: the whole object is read first (ReadJournalFile; any type
// fault makes the file invalid), then each kind of entry is checked in a fixed order.
#include "workerhttp/journal/journal_decode.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/sprintf.h"
#include "base/text/strings.h"
#include "workercore/command_error_report.h"
#include "workerhttp/journal/journal_changes.h"
#include "workerhttp/journal/journal_errors.h"

namespace workerhttp {
namespace {

base::Error checkBoundaryTerminals(const JournalState& state) {
  for (const auto& [key, terminal] : state.pendingBoundaryTerminals) {
    if (base::IsBlank(key) || terminal.SessionID.empty() || terminal.BoundaryID.empty() ||
        terminal.Command.ID.empty() || terminal.Receipt.ID.empty() ||
        base::IsBlank(terminal.StopReason))
      return ErrJournalInvalidBoundaryTerminal;
  }
  return nullptr;
}

base::Error checkExecutions(const JournalState& state) {
  for (const auto& [key, entry] : state.journalExecutions) {
    const workercore::Execution& execution = entry.Execution;
    if (base::IsBlank(key) || key != execution.CommandID || execution.ID.empty() ||
        execution.ClaimID.empty() || execution.Revision < 1 ||
        !IsJournalExecutionState(entry.State))
      return ErrJournalInvalidExecution;
  }
  return nullptr;
}

base::Error checkReports(JournalState& state) {
  std::uint64_t previous = 0;
  for (const journalReport& report : state.pendingReports) {
    if (report.Sequence <= previous || base::IsBlank(report.Report.SessionID) ||
        (base::IsBlank(report.Report.Status) && !workercore::IsCommandErrorReport(report.Report)))
      return ErrJournalInvalidReport;
    previous = report.Sequence;
  }
  state.reportSequence = std::max(state.reportSequence, previous);
  return nullptr;
}

base::Error checkEventCursors(const JournalState& state) {
  for (const auto& [key, cursor] : state.eventCursors) {
    if (base::IsBlank(key) || cursor.LogEpoch < 0 || cursor.NextSeq < 1)
      return ErrJournalInvalidEventCursor;
  }
  return nullptr;
}

bool validQueueMembers(const journalSessionEvent& event) {
  return !base::IsBlank(event.SessionID) && !base::IsBlank(event.BatchID) && event.LogEpoch >= 0 &&
         event.SessionSeq >= 1;
}

// Whether the event's member `key` is a string that is not blank. Read from the bytes
// alone: they were decoded and encoded again as the file was read, and a second
// decoding would double most of a large journal's load.
bool namesMember(const encodedSessionEvent& event, std::string_view key) {
  std::optional<std::string_view> text = base::json::TopLevelMemberText(event.Bytes(), key);
  if (!text) return false;
  base::Result<nlohmann::json> value = base::json::Parse(*text);
  return value && value->is_string() && !base::IsBlank(value->get_ref<const std::string&>());
}

// The event's own actor and type, checked once for each event: the queue's as read,
// and staged events' as promoted.
template <class Events>
base::Error checkEventBodies(const Events& events) {
  for (const journalSessionEvent& event : events) {
    if (!namesMember(event.Event, "actor") || !namesMember(event.Event, "event_type"))
      return ErrJournalInvalidSessionEvent;
  }
  return nullptr;
}

// Every open event is due at once after a restart: whatever time it was waiting for
// belonged to the process that wrote it.
base::Error checkSessionEvents(JournalState& state) {
  std::uint64_t previous = 0;
  for (const journalSessionEvent& event : state.pendingSessionEvents) {
    if (event.Sequence <= previous || !validQueueMembers(event))
      return ErrJournalInvalidSessionEvent;
    previous = event.Sequence;
  }
  state.pendingSessionEvents.ChangeEach([](journalSessionEvent& event) {
    if (event.SendAfter != 0) event.SendAfter = 1;
  });
  state.eventSequence = std::max(state.eventSequence, previous);
  return nullptr;
}

base::Error checkTerminalEvents(const JournalState& state) {
  for (const auto& [key, events] : state.pendingTerminalEvents) {
    if (base::IsBlank(key)) return ErrJournalInvalidTerminalEventCommand;
  }
  return nullptr;
}

// The counter numbers every event the worker creates: it must stay above the
// numbers of staged events and of events inside staged commits as well.
void keepEventCounterAboveHeldEvents(JournalState& state) {
  for (const auto& [key, events] : state.pendingTerminalEvents)
    for (const journalSessionEvent& event : events)
      state.eventSequence = std::max(state.eventSequence, event.Sequence);
  for (const auto& [key, commit] : state.pendingTerminalCommits)
    for (const journalSessionEvent& event : commit.Events)
      state.eventSequence = std::max(state.eventSequence, event.Sequence);
}

base::Error checkTerminalCommits(const JournalState& state) {
  for (const auto& [key, commit] : state.pendingTerminalCommits) {
    if (base::IsBlank(key) || key != commit.Execution.CommandID || commit.Identity.empty() ||
        commit.Outcome.empty())
      return ErrJournalInvalidTerminalCommit;
  }
  return nullptr;
}

// Staged events whose commit is gone can only still reach the backend as ordinary
// events; they rejoin the queue in their numbering order, once their own actor and
// type pass the queue's check.
base::Error promoteOrphanTerminalEvents(JournalState& state) {
  for (const auto& [command, events] : state.pendingTerminalEvents)
    if (!state.pendingTerminalCommits.contains(command)) TRY(checkEventBodies(events));
  for (auto it = state.pendingTerminalEvents.begin(); it != state.pendingTerminalEvents.end();) {
    if (state.pendingTerminalCommits.contains(it->first)) {
      ++it;
      continue;
    }
    for (journalSessionEvent& event : it->second)
      state.pendingSessionEvents.Insert(std::move(event));
    it = state.pendingTerminalEvents.erase(it);
  }
  return nullptr;
}

}  // namespace

base::Error CheckJournalCounters(const JournalState& state) {
  constexpr std::uint64_t limit = kJournalCounterLimit;
  if (state.eventSequence > limit)
    return base::Errorf("%w: event_sequence %d is over %d", ErrJournalCounterExhausted,
                        state.eventSequence, limit);
  if (state.reportSequence > limit)
    return base::Errorf("%w: report_sequence %d is over %d", ErrJournalCounterExhausted,
                        state.reportSequence, limit);
  // Each report and receipt of a session takes the next of these; a negative one only
  // counts up towards zero.
  for (const auto& [session, sequence] : state.sequences) {
    if (sequence > 0 && static_cast<std::uint64_t>(sequence) > limit)
      return base::Errorf("%w: sequences %q %d is over %d", ErrJournalCounterExhausted, session,
                          sequence, limit);
  }
  return nullptr;
}

base::Result<JournalState> DecodeJournal(std::string_view bytes,
                                         const std::vector<std::string>& changes) {
  base::Result<persistedJournal> decoded = ReadJournalFile(bytes);
  if (!decoded) return base::Fail(ErrJournalInvalid);
  if (decoded->SchemaVersion < kMinJournalSchema || decoded->SchemaVersion > kJournalSchema)
    return base::Fail(ErrJournalInvalid);
  JournalState& state = decoded->State;
  TRY(ApplyJournalChanges(state, changes));
  TRY(checkBoundaryTerminals(state));
  TRY(checkExecutions(state));
  TRY(checkReports(state));
  TRY(checkEventCursors(state));
  TRY(checkSessionEvents(state));
  TRY(checkEventBodies(state.pendingSessionEvents));
  TRY(checkTerminalEvents(state));
  TRY(checkTerminalCommits(state));
  // Promoted events face the queue's checks too: a file whose next save could not be
  // loaded again is refused now, while its author's bytes are still there to see.
  TRY(promoteOrphanTerminalEvents(state));
  TRY(checkSessionEvents(state));
  keepEventCounterAboveHeldEvents(state);
  TRY(CheckJournalCounters(state));
  return std::move(state);
}

}  // namespace workerhttp
