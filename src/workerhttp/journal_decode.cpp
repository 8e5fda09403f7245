// Decoding the journal file: the whole object is decoded first (any type fault makes
// the file invalid), then each kind of entry is checked in a fixed order.
#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/strings.h"
#include "workercore/json_fields_internal.h"
#include "workerhttp/journal_decode.h"
#include "workerhttp/journal_errors.h"

namespace workerhttp {
namespace {

using base::json::ObjectReader;
namespace fields = workercore::internal;

// Whitespace-only text counts as blank, so an id of " " fails a check made with this even though
// it passes one made with empty().
bool blank(std::string_view text) { return base::TrimSpace(text).empty(); }

// The file as decoded, before any check: what JournalState holds plus the members
// that only the checks read.
struct persistedJournal {
  // Left at 0 unless the member is read, and 0 falls below kMinJournalSchema, so DecodeJournal
  // refuses it.
  std::int64_t schemaVersion = 0;
  JournalState state{};
};

// A keyed object of records ("receipts", "executions", ...). A template only because
// each record's decoder returns its own Result type.
template <class Record>
base::Error readRecordMap(const ObjectReader& reader, std::string_view key,
                          std::map<std::string, Record>& out) {
  // Each member of the object under key becomes one record under the member's name, and assignment
  // replaces any entry already there. The first record that fails to decode ends the read with its
  // error.
  return fields::ReadEachMember(
      reader, key, [&out](const std::string& name, const nlohmann::json& value) -> base::Error {
        out[name] = TRY(Record::FromJSON(value));
        return nullptr;
      });
}

// As readRecordMap, for lists.
template <class Record>
base::Error readRecordList(const ObjectReader& reader, std::string_view key,
                           std::vector<Record>& out) {
  // Records are appended in the list's order, so the queues keep the file's order for the
  // ascending-sequence checks that follow.
  return fields::ReadEach(reader, key, [&out](const nlohmann::json& value) -> base::Error {
    out.push_back(TRY(Record::FromJSON(value)));
    return nullptr;
  });
}

base::Error readSequences(const ObjectReader& reader, std::map<std::string, std::int64_t>& out) {
  return fields::ReadEachMember(
      reader, "sequences",
      [&out](const std::string& name, const nlohmann::json& value) -> base::Error {
        // A null sequence leaves no entry for that session, rather than an entry holding zero.
        if (value.is_null()) return nullptr;
        out[name] = TRY(base::json::ReadInt(value, "sequence"));
        return nullptr;
      });
}

base::Error readTerminalEvents(const ObjectReader& reader,
                               std::map<std::string, std::vector<journalSessionEvent>>& out) {
  return fields::ReadEachMember(
      reader, "terminal_events",
      [&out](const std::string& name, const nlohmann::json& value) -> base::Error {
        // The entry is made before the null check, so a null member still leaves an empty list
        // under its key. promoteOrphanTerminalEvents later drops that list when no commit shares
        // the key.
        std::vector<journalSessionEvent>& events = out[name];
        if (value.is_null()) return nullptr;
        if (!value.is_array()) return base::New("json: terminal events: not an array");
        for (const nlohmann::json& element : value)
          events.push_back(TRY(journalSessionEvent::FromJSON(element)));
        return nullptr;
      });
}

base::Result<persistedJournal> decodePersisted(std::string_view bytes) {
  // Parse failures, a non-object, and member-type failures all return from here. DecodeJournal
  // turns any of them into ErrJournalInvalid.
  nlohmann::json value = TRY(base::json::Parse(bytes));
  ObjectReader reader = TRY(ObjectReader::From(value));
  persistedJournal file;
  JournalState& state = file.state;
  TRY(fields::ReadInt(reader, "schema_version", file.schemaVersion));
  TRY(readRecordMap(reader, "receipts", state.receipts));
  TRY(readSequences(reader, state.sequences));
  TRY(readRecordMap(reader, "executions", state.journalExecutions));
  TRY(readRecordMap(reader, "boundaries", state.boundaries));
  TRY(readRecordList(reader, "reports", state.pendingReports));
  // An absent counter reads as 0, and checkReports raises it to the last queued sequence.
  state.reportSequence = TRY(reader.Uint("report_sequence")).value_or(0);
  TRY(readRecordMap(reader, "event_cursors", state.eventCursors));
  TRY(readRecordList(reader, "session_events", state.pendingSessionEvents));
  state.eventSequence = TRY(reader.Uint("event_sequence")).value_or(0);
  TRY(readRecordMap(reader, "boundary_terminals", state.pendingBoundaryTerminals));
  TRY(readTerminalEvents(reader, state.pendingTerminalEvents));
  TRY(readRecordMap(reader, "terminal_commits", state.pendingTerminalCommits));
  return file;
}

// The key and StopReason must not be blank, while the ids and the receipt id need only be
// non-empty, so a whitespace-only id passes.
base::Error checkBoundaryTerminals(const JournalState& state) {
  for (const auto& [key, terminal] : state.pendingBoundaryTerminals) {
    if (blank(key) || terminal.SessionID.empty() || terminal.BoundaryID.empty() ||
        terminal.Command.ID.empty() || terminal.Receipt.ID.empty() || blank(terminal.StopReason))
      return ErrJournalInvalidBoundaryTerminal;
  }
  return nullptr;
}

base::Error checkExecutions(const JournalState& state) {
  for (const auto& [key, entry] : state.journalExecutions) {
    const workercore::Execution& execution = entry.Execution;
    // The map key must equal the execution's CommandID exactly, and Revision starts at 1. State
    // must be one of the six names IsJournalExecutionState accepts.
    if (blank(key) || key != execution.CommandID || execution.ID.empty() ||
        execution.ClaimID.empty() || execution.Revision < 1 ||
        !IsJournalExecutionState(entry.State))
      return ErrJournalInvalidExecution;
  }
  return nullptr;
}

base::Error checkReports(JournalState& state) {
  // Starting from 0 forces each sequence to be at least 1 and strictly above the one before it: 3,
  // 5, 9 passes, while 3, 3 or a leading 0 fails.
  std::uint64_t previous = 0;
  for (const journalReport& report : state.pendingReports) {
    if (report.Sequence <= previous || blank(report.Report.SessionID) ||
        blank(report.Report.Status))
      return ErrJournalInvalidReport;
    previous = report.Sequence;
  }
  // The counter never ends below the last queued sequence. A file with report_sequence 4 and
  // reports 5 and 9 loads with 9, so a number still in the queue is not handed out again.
  state.reportSequence = std::max(state.reportSequence, previous);
  return nullptr;
}

base::Error checkEventCursors(const JournalState& state) {
  for (const auto& [key, cursor] : state.eventCursors) {
    // Epoch 0 is allowed, but the next sequence must be at least 1.
    if (blank(key) || cursor.LogEpoch < 0 || cursor.NextSeq < 1)
      return ErrJournalInvalidEventCursor;
  }
  return nullptr;
}

bool validSessionEvent(const journalSessionEvent& event) {
  return !blank(event.SessionID) && !blank(event.BatchID) && event.LogEpoch >= 0 &&
         event.SessionSeq >= 1 && !blank(event.Event.Actor) && !blank(event.Event.Type);
}

// Every open event is due at once after a restart: whatever time it was waiting for
// belonged to the process that wrote it.
base::Error checkSessionEvents(JournalState& state) {
  std::uint64_t previous = 0;
  for (journalSessionEvent& event : state.pendingSessionEvents) {
    if (event.Sequence <= previous || !validSessionEvent(event))
      return ErrJournalInvalidSessionEvent;
    previous = event.Sequence;
    // A wait of 0 stays 0, and any other value, such as 1700, becomes 1.
    if (event.SendAfter != 0) event.SendAfter = 1;
  }
  // As for reports, a file with event_sequence 2 and events 3 and 8 loads with 8.
  state.eventSequence = std::max(state.eventSequence, previous);
  return nullptr;
}

base::Error checkTerminalEvents(const JournalState& state) {
  // Only the keys are checked here; a blank key fails, whatever its list holds.
  for (const auto& [key, events] : state.pendingTerminalEvents) {
    if (blank(key)) return ErrJournalInvalidTerminalEventCommand;
  }
  return nullptr;
}

base::Error checkTerminalCommits(const JournalState& state) {
  for (const auto& [key, commit] : state.pendingTerminalCommits) {
    // The key must equal the commit's execution CommandID exactly, and the identity and outcome
    // must be non-empty.
    if (blank(key) || key != commit.Execution.CommandID || commit.Identity.empty() ||
        commit.Outcome.empty())
      return ErrJournalInvalidTerminalCommit;
  }
  return nullptr;
}

// Staged events whose commit is gone can only still reach the backend as ordinary
// events; they rejoin the queue in their numbering order.
void promoteOrphanTerminalEvents(JournalState& state) {
  for (auto it = state.pendingTerminalEvents.begin(); it != state.pendingTerminalEvents.end();) {
    // A list whose key has a commit stays staged for that commit.
    if (state.pendingTerminalCommits.contains(it->first)) {
      ++it;
      continue;
    }
    for (journalSessionEvent& event : it->second)
      state.pendingSessionEvents.push_back(std::move(event));
    // erase returns the next entry, so the loop goes on without touching the erased iterator.
    it = state.pendingTerminalEvents.erase(it);
  }
  // The stable sort by Sequence interleaves the promoted events with the queued ones: queued 2 and
  // 6 plus a promoted 4 give 2, 4, 6. Equal sequences keep the order in which they were appended.
  std::stable_sort(state.pendingSessionEvents.begin(), state.pendingSessionEvents.end(),
                   [](const journalSessionEvent& a, const journalSessionEvent& b) {
                     return a.Sequence < b.Sequence;
                   });
}

}  // namespace

base::Result<JournalState> DecodeJournal(std::string_view bytes) {
  base::Result<persistedJournal> decoded = decodePersisted(bytes);
  // Every decode fault is reported as ErrJournalInvalid alone, without its detail.
  if (!decoded) return base::Fail(ErrJournalInvalid);
  // Schemas 2 through 6 load; 1, 0 or 7 are refused.
  if (decoded->schemaVersion < kMinJournalSchema || decoded->schemaVersion > kJournalSchema)
    return base::Fail(ErrJournalInvalid);
  JournalState& state = decoded->state;
  // The checks run in this fixed order, and the first failure is returned with its own error.
  // Promotion comes last, only after the queues and commits have passed.
  TRY(checkBoundaryTerminals(state));
  TRY(checkExecutions(state));
  TRY(checkReports(state));
  TRY(checkEventCursors(state));
  TRY(checkSessionEvents(state));
  TRY(checkTerminalEvents(state));
  TRY(checkTerminalCommits(state));
  promoteOrphanTerminalEvents(state);
  return std::move(state);
}

}  // namespace workerhttp
