// The backend client's journaled members as one plain value, and the journal file's
// bytes for it at schema 6, both ways.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workerhttp/journal/journal_queue.h"
#include "workerhttp/journal/journal_records.h"

namespace base::json {
class Writer;
}

namespace workerhttp {

// The schema every save writes; loads accept kMinJournalSchema to kJournalSchema.
inline constexpr std::int64_t kJournalSchema = 6;
inline constexpr std::int64_t kMinJournalSchema = 2;

// Everything the journal file mirrors. Maps are keyed by command id unless noted. The two
// queues note their own changes for the next save (journal_queue.h); the rest is told
// against what the last save wrote.
struct JournalState {
  std::map<std::string, receipt> receipts{};
  std::map<std::string, std::int64_t> sequences{};  // Session id -> worker state sequence.
  std::map<std::string, journalExecution> journalExecutions{};
  std::map<std::string, boundaryState> boundaries{};         // Boundary id -> snapshot.
  journalQueue<journalReport> pendingReports{};              // Ascending Sequence.
  std::uint64_t reportSequence = 0;                          // Last report sequence handed out.
  std::map<std::string, eventCursor> eventCursors{};         // Session id -> cursor.
  journalQueue<journalSessionEvent> pendingSessionEvents{};  // Ascending Sequence.
  std::uint64_t eventSequence = 0;                           // Last event sequence handed out.
  std::map<std::string, journalBoundaryTerminal> pendingBoundaryTerminals{};  // Terminal key.
  std::map<std::string, std::vector<journalSessionEvent>> pendingTerminalEvents{};
  std::map<std::string, journalTerminalCommit> pendingTerminalCommits{};

  bool operator==(const JournalState&) const = default;
};

// The journal file's bytes for state: one compact JSON object, no trailing newline,
// "schema_version" 6 first, empty members left out, keyed objects in ascending key
// order. Deterministic: equal states give identical bytes.
std::string EncodeJournal(const JournalState& state);
// The same bytes in pieces of about kJournalPieceBytes, in order, replacing pieces'
// content. The first piece's storage is reused, so a caller that saves often keeps one
// buffer instead of growing a new one each time, and a large journal is never one
// buffer grown (and copied) to its size.
inline constexpr std::size_t kJournalPieceBytes = std::size_t{1} << 20;
void EncodeJournalPieces(const JournalState& state, std::vector<std::string>& pieces);

// Writes state's members as the journal file does, each left out when empty, without
// the braces around them or "schema_version": for a text that holds some of them.
void WriteJournalMembers(base::json::Writer& writer, const JournalState& state);

// The journal file as read, before any check of its schema or its records.
struct persistedJournal {
  std::int64_t SchemaVersion = 0;  // "schema_version"; 0 when absent.
  JournalState State{};
};

// Reads the file's bytes: unknown members are ignored and null reads as absent.
// Fails on anything but one JSON object, or on a member of the wrong type (an integer
// with a fraction, a list where an object belongs, ...).
base::Result<persistedJournal> ReadJournalFile(std::string_view bytes);

}  // namespace workerhttp
