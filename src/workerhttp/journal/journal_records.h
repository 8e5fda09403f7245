// The records the worker journal holds, each with the JSON form the journal file
// uses: the write-ahead facts of claims, boundaries, events, reports and commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "workercore/command.h"
#include "workercore/execution.h"
#include "workercore/native_receipt.h"
#include "workercore/report.h"
#include "workerhttp/journal/encoded_session_event.h"

namespace base::json {
class Writer;
}

namespace workerhttp {

// The journal's decoders follow one rule: unknown members are ignored, null reads as
// absent, and a member of the wrong type (or an integer with a fraction) fails.

// A command receipt already recorded: {"Sequence", "ObservedAt"}.
struct receipt {
  std::int64_t Sequence = 0;
  std::string ObservedAt{};  // RFC 3339 in UTC.

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<receipt> FromJSON(const nlohmann::json& value);
  bool operator==(const receipt&) const = default;
};

// The durable lifecycle state of one claimed execution.
struct journalExecution {
  workercore::Execution Execution{};  // "execution", under its member names.
  // "state": "claim_sending", "claimed", "native_start_sending", "running",
  // "terminal_pending" or "recovery_required".
  std::string State{};
  std::string Outcome{};  // "outcome", omitted when empty.

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<journalExecution> FromJSON(const nlohmann::json& value);
  bool operator==(const journalExecution&) const = default;
};

// True for the six states a journal execution may be in.
bool IsJournalExecutionState(std::string_view state);

// The result receipt recorded on a turn boundary (all texts).
struct boundaryResultReceipt {
  std::string ReceiptID{};        // "receipt_id"
  std::string Provider{};         // "provider"
  std::string NativeSessionID{};  // "native_session_id"
  std::string ContextRevision{};  // "context_revision"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<boundaryResultReceipt> FromJSON(const nlohmann::json& value);
  bool operator==(const boundaryResultReceipt&) const = default;
};

// The backend's snapshot of one turn boundary.
struct boundaryState {
  std::string ID{};                                      // "id"
  std::string SessionID{};                               // "session_id", omitted when empty
  std::string State{};                                   // "state"
  std::int64_t Version = 0;                              // "version"
  std::int64_t TurnEpoch = 0;                            // "turn_epoch"
  std::int64_t SealedInputSeq = 0;                       // "sealed_input_seq"
  std::string SuccessorTokenID{};                        // "successor_token_id"
  std::optional<std::vector<std::int64_t>> InputSeqs{};  // "input_seqs"; absent is null
  std::optional<boundaryResultReceipt> ResultReceipt{};  // "result_receipt"; absent is null

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<boundaryState> FromJSON(const nlohmann::json& value);
  bool operator==(const boundaryState&) const = default;
};

// A worker report waiting for the backend's acknowledgement.
struct journalReport {
  std::uint64_t Sequence = 0;   // "sequence": the report counter when queued.
  workercore::Report Report{};  // "report", under its member names.

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<journalReport> FromJSON(const nlohmann::json& value);
  bool operator==(const journalReport&) const = default;
};

// A session's event numbering.
struct eventCursor {
  std::int64_t LogEpoch = 0;  // "log_epoch", at least 0.
  std::int64_t NextSeq = 0;   // "next_seq", at least 1.

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<eventCursor> FromJSON(const nlohmann::json& value);
  bool operator==(const eventCursor&) const = default;
};

// One numbered session event waiting to be sent. SendAfter 0 means sealed into the
// batch BatchID names; above 0 it is open and due from that Unix time in
// nanoseconds (1: due now). The event itself is kept encoded: what sealing and
// renumbering change are the members beside it, which every save writes afresh.
struct journalSessionEvent {
  std::int64_t SendAfter = 0;   // "send_after", omitted when 0
  std::uint64_t Sequence = 0;   // "sequence": the client-wide queue order
  std::string SessionID{};      // "session_id"
  std::string BatchID{};        // "batch_id"
  std::int64_t LogEpoch = 0;    // "log_epoch"
  std::int64_t SessionSeq = 0;  // "session_seq"
  encodedSessionEvent Event{};  // "event"; its delivery delay is not kept

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<journalSessionEvent> FromJSON(const nlohmann::json& value);
  bool operator==(const journalSessionEvent&) const = default;
};

// A boundary input's terminal receipt not yet sent. The command's session capability
// is never written, and FromJSON never keeps one.
struct journalBoundaryTerminal {
  std::string SessionID{};              // "session_id"
  std::string BoundaryID{};             // "boundary_id"
  workercore::Command Command{};        // "command", under its JSON keys
  workercore::NativeReceipt Receipt{};  // "receipt": {"ID"}
  std::string StopReason{};             // "stop_reason"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<journalBoundaryTerminal> FromJSON(const nlohmann::json& value);
  bool operator==(const journalBoundaryTerminal&) const = default;
};

// A staged atomic terminal commit not yet acknowledged.
struct journalTerminalCommit {
  std::string Identity{};                     // "identity"
  workercore::Execution Execution{};          // "execution"
  std::string Outcome{};                      // "outcome"
  workercore::Report Report{};                // "report"
  std::vector<journalSessionEvent> Events{};  // "events", omitted when empty
  // "queued_through", omitted when 0: the event counter when the commit was staged.
  // The session's queued events numbered up to it go before the commit, later ones
  // after it. 0 (a commit staged before this was kept): none waits for the commit.
  std::uint64_t QueuedThrough = 0;

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<journalTerminalCommit> FromJSON(const nlohmann::json& value);
  bool operator==(const journalTerminalCommit&) const = default;
};

// workercore's Execution and Report have no JSON keys of their own; the journal (and
// the terminal commit identity) writes them under their member names, every member
// always, a Report's absent ExitCode as null.
void WriteExecutionRecord(base::json::Writer& writer, const workercore::Execution& execution);
base::Result<workercore::Execution> ReadExecutionRecord(const nlohmann::json& value);
void WriteReportRecord(base::json::Writer& writer, const workercore::Report& report);
base::Result<workercore::Report> ReadReportRecord(const nlohmann::json& value);

}  // namespace workerhttp
