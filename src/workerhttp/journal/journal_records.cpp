// The journal records' JSON forms: compact, members in declaration order.
#include "workerhttp/journal/journal_records.h"

#include <nlohmann/json.hpp>

#include "base/json/record.h"

namespace workerhttp {
namespace {

namespace json = base::json;
using workercore::Execution;
using workercore::NativeReceipt;
using workercore::Report;

// Execution, Report and NativeReceipt have no JSON keys of their own; the journal
// writes them under their member names.
constexpr auto kExecutionJSON = json::Object<Execution>()
                                    .Field("ID", &Execution::ID)
                                    .Field("WorkerID", &Execution::WorkerID)
                                    .Field("SessionID", &Execution::SessionID)
                                    .Field("CommandID", &Execution::CommandID)
                                    .Field("RuntimeID", &Execution::RuntimeID)
                                    .Field("RouteGeneration", &Execution::RouteGeneration)
                                    .Field("ClaimID", &Execution::ClaimID)
                                    .Field("Revision", &Execution::Revision);

// Every member goes through Field, none through OmitEmpty, so an empty text or a zero number is
// still written; the keys are the member names, as for Execution above.
constexpr auto kReportJSON = json::Object<Report>()
                                 .Field("SessionID", &Report::SessionID)
                                 .Field("CommandID", &Report::CommandID)
                                 .Field("Status", &Report::Status)
                                 .Field("WorkerID", &Report::WorkerID)
                                 .Field("RuntimeID", &Report::RuntimeID)
                                 .Field("RouteGeneration", &Report::RouteGeneration)
                                 .Field("StartCommandID", &Report::StartCommandID)
                                 .Field("StartupState", &Report::StartupState)
                                 .Field("WorkerStateSeq", &Report::WorkerStateSeq)
                                 .Field("WorkerObservedAt", &Report::WorkerObservedAt)
                                 .Field("FinalResponse", &Report::FinalResponse)
                                 .Field("AgentTurnDurationMS", &Report::AgentTurnDurationMS)
                                 .Field("NativeSessionID", &Report::NativeSessionID)
                                 .Field("ExitCode", &Report::ExitCode)
                                 .Field("ErrorType", &Report::ErrorType)
                                 .Field("ErrorMessage", &Report::ErrorMessage)
                                 .Field("ErrorDetail", &Report::ErrorDetail);

// Only the ID member is written; when reading, any other member in the object is ignored under the
// decoders' rule.
constexpr auto kNativeReceiptJSON = json::Object<NativeReceipt>().Field("ID", &NativeReceipt::ID);

// The journal never holds a session capability, even when a file was given one.
struct commandWithoutCapability {
  // Writes the command under Command's own JSON keys, not its member names, unlike Execution and
  // Report.
  void Write(json::Writer& writer, const workercore::Command& command) const {
    command.WriteJSON(writer);
  }
  base::Error Read(const nlohmann::json& value, workercore::Command& out) const {
    TRY(json::Codec<workercore::Command>().Read(value, out));
    // Cleared only after a successful read, so a capability present in a file never survives into
    // the record; a file without one reads the same.
    out.SessionCapability = secret::Value();
    return nullptr;
  }
};

// Both members are always written, so a receipt of Sequence 0 and empty ObservedAt still writes
// both keys.
constexpr auto kReceiptJSON = json::Object<receipt>()
                                  .Field("Sequence", &receipt::Sequence)
                                  .Field("ObservedAt", &receipt::ObservedAt);

// outcome is OmitEmpty, so an execution with no outcome writes just execution and state; decoding
// takes any state text, and IsJournalExecutionState below is a separate test.
constexpr auto kJournalExecutionJSON =
    json::Object<journalExecution>()
        .Field("execution", &journalExecution::Execution, kExecutionJSON)
        .Field("state", &journalExecution::State)
        .OmitEmpty("outcome", &journalExecution::Outcome);

// All four texts are always written, each under a snake_case key rather than a member name.
constexpr auto kBoundaryResultReceiptJSON =
    json::Object<boundaryResultReceipt>()
        .Field("receipt_id", &boundaryResultReceipt::ReceiptID)
        .Field("provider", &boundaryResultReceipt::Provider)
        .Field("native_session_id", &boundaryResultReceipt::NativeSessionID)
        .Field("context_revision", &boundaryResultReceipt::ContextRevision);

// Only session_id is left out when empty; input_seqs and result_receipt go through Field, not
// OmitEmpty, though both are optional.
constexpr auto kBoundaryStateJSON =
    json::Object<boundaryState>()
        .Field("id", &boundaryState::ID)
        .OmitEmpty("session_id", &boundaryState::SessionID)
        .Field("state", &boundaryState::State)
        .Field("version", &boundaryState::Version)
        .Field("turn_epoch", &boundaryState::TurnEpoch)
        .Field("sealed_input_seq", &boundaryState::SealedInputSeq)
        .Field("successor_token_id", &boundaryState::SuccessorTokenID)
        .Field("input_seqs", &boundaryState::InputSeqs)
        .Field("result_receipt", &boundaryState::ResultReceipt);

// The sequence comes first and the report nests through kReportJSON, so the nested object has the
// same form WriteReportRecord writes.
constexpr auto kJournalReportJSON = json::Object<journalReport>()
                                        .Field("sequence", &journalReport::Sequence)
                                        .Field("report", &journalReport::Report, kReportJSON);

// Both members are always written, log_epoch 0 included.
constexpr auto kEventCursorJSON = json::Object<eventCursor>()
                                      .Field("log_epoch", &eventCursor::LogEpoch)
                                      .Field("next_seq", &eventCursor::NextSeq);

// send_after leads and is left out at 0: a sealed event's object begins with "sequence", while an
// open one due now begins with {"send_after":1, then the rest.
constexpr auto kJournalSessionEventJSON =
    json::Object<journalSessionEvent>()
        .OmitEmpty("send_after", &journalSessionEvent::SendAfter)
        .Field("sequence", &journalSessionEvent::Sequence)
        .Field("session_id", &journalSessionEvent::SessionID)
        .Field("batch_id", &journalSessionEvent::BatchID)
        .Field("log_epoch", &journalSessionEvent::LogEpoch)
        .Field("session_seq", &journalSessionEvent::SessionSeq)
        .Field("event", &journalSessionEvent::Event);

// command goes through commandWithoutCapability both ways, and receipt through kNativeReceiptJSON,
// so only its ID is kept.
constexpr auto kJournalBoundaryTerminalJSON =
    json::Object<journalBoundaryTerminal>()
        .Field("session_id", &journalBoundaryTerminal::SessionID)
        .Field("boundary_id", &journalBoundaryTerminal::BoundaryID)
        .Field("command", &journalBoundaryTerminal::Command, commandWithoutCapability{})
        .Field("receipt", &journalBoundaryTerminal::Receipt, kNativeReceiptJSON)
        .Field("stop_reason", &journalBoundaryTerminal::StopReason);

// Only events and queued_through may be left out: a commit with no events and QueuedThrough 0
// writes identity, execution, outcome and report alone.
constexpr auto kJournalTerminalCommitJSON =
    json::Object<journalTerminalCommit>()
        .Field("identity", &journalTerminalCommit::Identity)
        .Field("execution", &journalTerminalCommit::Execution, kExecutionJSON)
        .Field("outcome", &journalTerminalCommit::Outcome)
        .Field("report", &journalTerminalCommit::Report, kReportJSON)
        .OmitEmpty("events", &journalTerminalCommit::Events)
        .OmitEmpty("queued_through", &journalTerminalCommit::QueuedThrough);

}  // namespace

// Exact, case-sensitive comparison with each of the six texts in turn; an empty string, "Running"
// or a state with surrounding spaces gives false.
bool IsJournalExecutionState(std::string_view state) {
  for (std::string_view known : {"claim_sending", "claimed", "native_start_sending", "running",
                                 "terminal_pending", "recovery_required"})
    if (state == known) return true;
  return false;
}

// Exposes the form the journal uses inside its records, so an execution written alone has the same
// bytes as under "execution" in a journalExecution.
void WriteExecutionRecord(json::Writer& writer, const Execution& execution) {
  kExecutionJSON.Write(writer, execution);
}

base::Result<Execution> ReadExecutionRecord(const nlohmann::json& value) {
  return kExecutionJSON.Decode(value);
}

// Same form as the "report" member of journalReport and journalTerminalCommit.
void WriteReportRecord(json::Writer& writer, const Report& report) {
  kReportJSON.Write(writer, report);
}

base::Result<Report> ReadReportRecord(const nlohmann::json& value) {
  return kReportJSON.Decode(value);
}

// Each WriteJSON and FromJSON from here on hands the record to its form above, so keys and order
// are set in one place and both directions change together.
void receipt::WriteJSON(json::Writer& writer) const { kReceiptJSON.Write(writer, *this); }

// On failure the Result holds the decoder's error instead of a receipt.
base::Result<receipt> receipt::FromJSON(const nlohmann::json& value) {
  return kReceiptJSON.Decode(value);
}

void journalExecution::WriteJSON(json::Writer& writer) const {
  kJournalExecutionJSON.Write(writer, *this);
}

base::Result<journalExecution> journalExecution::FromJSON(const nlohmann::json& value) {
  return kJournalExecutionJSON.Decode(value);
}

void boundaryResultReceipt::WriteJSON(json::Writer& writer) const {
  kBoundaryResultReceiptJSON.Write(writer, *this);
}

base::Result<boundaryResultReceipt> boundaryResultReceipt::FromJSON(const nlohmann::json& value) {
  return kBoundaryResultReceiptJSON.Decode(value);
}

void boundaryState::WriteJSON(json::Writer& writer) const {
  kBoundaryStateJSON.Write(writer, *this);
}

base::Result<boundaryState> boundaryState::FromJSON(const nlohmann::json& value) {
  return kBoundaryStateJSON.Decode(value);
}

void journalReport::WriteJSON(json::Writer& writer) const {
  kJournalReportJSON.Write(writer, *this);
}

base::Result<journalReport> journalReport::FromJSON(const nlohmann::json& value) {
  return kJournalReportJSON.Decode(value);
}

void eventCursor::WriteJSON(json::Writer& writer) const { kEventCursorJSON.Write(writer, *this); }

base::Result<eventCursor> eventCursor::FromJSON(const nlohmann::json& value) {
  return kEventCursorJSON.Decode(value);
}

void journalSessionEvent::WriteJSON(json::Writer& writer) const {
  kJournalSessionEventJSON.Write(writer, *this);
}

base::Result<journalSessionEvent> journalSessionEvent::FromJSON(const nlohmann::json& value) {
  return kJournalSessionEventJSON.Decode(value);
}

// The Command's capability is not touched here; the codec given for command above handles it both
// ways.
void journalBoundaryTerminal::WriteJSON(json::Writer& writer) const {
  kJournalBoundaryTerminalJSON.Write(writer, *this);
}

base::Result<journalBoundaryTerminal> journalBoundaryTerminal::FromJSON(
    const nlohmann::json& value) {
  return kJournalBoundaryTerminalJSON.Decode(value);
}

// Written members follow the form's order: identity, execution, outcome, report, then events and
// queued_through when not empty.
void journalTerminalCommit::WriteJSON(json::Writer& writer) const {
  kJournalTerminalCommitJSON.Write(writer, *this);
}

// An object from a commit staged before QueuedThrough was kept lacks queued_through and reads back
// as 0, the case the header describes.
base::Result<journalTerminalCommit> journalTerminalCommit::FromJSON(const nlohmann::json& value) {
  return kJournalTerminalCommitJSON.Decode(value);
}

}  // namespace workerhttp
