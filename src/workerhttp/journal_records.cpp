// The journal records' JSON forms: compact, members in declaration order.
#include "workerhttp/journal_records.h"

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "workercore/json_fields_internal.h"

namespace workerhttp {
namespace {

using base::json::ObjectReader;
using base::json::Writer;
namespace fields = workercore::internal;

// An absent member leaves out unchanged. A value that the reader's Uint refuses ends the read with
// its error.
base::Error readUint(const ObjectReader& reader, std::string_view key, std::uint64_t& out) {
  std::optional<std::uint64_t> number = TRY(reader.Uint(key));
  if (number) out = *number;
  return nullptr;
}

// A nested record: absent or null leaves `out` as its zero value, as Go's decoder does.
// A template only because each record's decoder returns its own Result type.
template <class Record>
base::Error readNested(const ObjectReader& reader, std::string_view key,
                       base::Result<Record> (*decode)(const nlohmann::json&), Record& out) {
  const nlohmann::json* value = reader.Find(key);
  if (value == nullptr) return nullptr;
  base::Result<Record> record = decode(*value);
  // The error names the member, so a bad nested report reads as json: field "report": followed by
  // the record's own error.
  if (!record) return base::Errorf("json: field %q: %w", key, record.error());
  out = std::move(*record);
  return nullptr;
}

base::Error readEvents(const ObjectReader& reader, std::string_view key,
                       std::vector<journalSessionEvent>& out) {
  // Elements are appended after whatever out already holds, in list order, and the first element
  // that fails ends the read.
  return fields::ReadEach(reader, key, [&out](const nlohmann::json& element) -> base::Error {
    out.push_back(TRY(journalSessionEvent::FromJSON(element)));
    return nullptr;
  });
}

// A list of integers; absent or null stays absent.
base::Error readInputSeqs(const ObjectReader& reader,
                          std::optional<std::vector<std::int64_t>>& out) {
  // Absent or null returns before seqs is built, keeping nullopt. An empty list [] becomes an
  // engaged empty vector, so the two stay distinct, and boundaryState::WriteJSON writes them back
  // as null and [].
  const nlohmann::json* array = TRY(reader.Array("input_seqs"));
  if (array == nullptr) return nullptr;
  std::vector<std::int64_t> seqs;
  // The first non-integer element fails the whole list and leaves out as it was.
  for (const nlohmann::json& element : *array)
    seqs.push_back(TRY(base::json::ReadInt(element, "input_seqs element")));
  out = std::move(seqs);
  return nullptr;
}

// The four keys match those that boundaryState::WriteJSON writes inline under "result_receipt", so
// a key renamed in one place must be renamed in the other.
base::Result<boundaryResultReceipt> readResultReceipt(const nlohmann::json& value) {
  ObjectReader reader = TRY(ObjectReader::From(value));
  boundaryResultReceipt result;
  TRY(fields::ReadString(reader, "receipt_id", result.ReceiptID));
  TRY(fields::ReadString(reader, "provider", result.Provider));
  TRY(fields::ReadString(reader, "native_session_id", result.NativeSessionID));
  TRY(fields::ReadString(reader, "context_revision", result.ContextRevision));
  return result;
}

// Reads only "ID", matching the {"ID": ...} object that journalBoundaryTerminal::WriteJSON writes
// for its receipt.
base::Result<workercore::NativeReceipt> readNativeReceipt(const nlohmann::json& value) {
  ObjectReader reader = TRY(ObjectReader::From(value));
  workercore::NativeReceipt result;
  TRY(fields::ReadString(reader, "ID", result.ID));
  return result;
}

// The journal never holds a session capability, even when a file was given one.
base::Result<workercore::Command> readCommand(const nlohmann::json& value) {
  workercore::Command command = TRY(workercore::Command::FromJSON(value));
  // Cleared after decoding, so any capability the file held is dropped before the command reaches
  // the state.
  command.SessionCapability = secret::Value();
  return command;
}

}  // namespace

// An exact, case-sensitive match against six names, so "Running" or an empty state returns false.
bool IsJournalExecutionState(std::string_view state) {
  for (std::string_view known : {"claim_sending", "claimed", "native_start_sending", "running",
                                 "terminal_pending", "recovery_required"})
    if (state == known) return true;
  return false;
}

// Writes PascalCase keys in a fixed order, and ReadExecutionRecord reads the same eight keys. A
// key renamed here must be renamed there too, or the member will not read back.
void WriteExecutionRecord(Writer& writer, const workercore::Execution& execution) {
  writer.BeginObject();
  writer.Key("ID").String(execution.ID);
  writer.Key("WorkerID").String(execution.WorkerID);
  writer.Key("SessionID").String(execution.SessionID);
  writer.Key("CommandID").String(execution.CommandID);
  writer.Key("RuntimeID").String(execution.RuntimeID);
  // RouteGeneration and Revision are written as integers, and every string is written even when it
  // is empty.
  writer.Key("RouteGeneration").Int(execution.RouteGeneration);
  writer.Key("ClaimID").String(execution.ClaimID);
  writer.Key("Revision").Int(execution.Revision);
  writer.EndObject();
}

base::Result<workercore::Execution> ReadExecutionRecord(const nlohmann::json& value) {
  ObjectReader reader = TRY(ObjectReader::From(value));
  workercore::Execution execution;
  TRY(fields::ReadString(reader, "ID", execution.ID));
  TRY(fields::ReadString(reader, "WorkerID", execution.WorkerID));
  TRY(fields::ReadString(reader, "SessionID", execution.SessionID));
  TRY(fields::ReadString(reader, "CommandID", execution.CommandID));
  TRY(fields::ReadString(reader, "RuntimeID", execution.RuntimeID));
  TRY(fields::ReadInt(reader, "RouteGeneration", execution.RouteGeneration));
  TRY(fields::ReadString(reader, "ClaimID", execution.ClaimID));
  TRY(fields::ReadInt(reader, "Revision", execution.Revision));
  return execution;
}

void WriteReportRecord(Writer& writer, const workercore::Report& report) {
  writer.BeginObject();
  writer.Key("SessionID").String(report.SessionID);
  writer.Key("CommandID").String(report.CommandID);
  writer.Key("Status").String(report.Status);
  writer.Key("WorkerID").String(report.WorkerID);
  writer.Key("RuntimeID").String(report.RuntimeID);
  writer.Key("RouteGeneration").Int(report.RouteGeneration);
  writer.Key("StartCommandID").String(report.StartCommandID);
  writer.Key("StartupState").String(report.StartupState);
  writer.Key("WorkerStateSeq").Int(report.WorkerStateSeq);
  writer.Key("WorkerObservedAt").String(report.WorkerObservedAt);
  writer.Key("FinalResponse").String(report.FinalResponse);
  writer.Key("AgentTurnDurationMS").Int(report.AgentTurnDurationMS);
  writer.Key("NativeSessionID").String(report.NativeSessionID);
  // ExitCode is written as null when there is none, so a process that exited with 0 stays distinct
  // from one that has no exit code.
  writer.Key("ExitCode");
  if (report.ExitCode)
    writer.Int(*report.ExitCode);
  else
    writer.Null();
  writer.Key("ErrorType").String(report.ErrorType);
  writer.Key("ErrorMessage").String(report.ErrorMessage);
  writer.Key("ErrorDetail").String(report.ErrorDetail);
  writer.EndObject();
}

base::Result<workercore::Report> ReadReportRecord(const nlohmann::json& value) {
  ObjectReader reader = TRY(ObjectReader::From(value));
  workercore::Report report;
  TRY(fields::ReadString(reader, "SessionID", report.SessionID));
  TRY(fields::ReadString(reader, "CommandID", report.CommandID));
  TRY(fields::ReadString(reader, "Status", report.Status));
  TRY(fields::ReadString(reader, "WorkerID", report.WorkerID));
  TRY(fields::ReadString(reader, "RuntimeID", report.RuntimeID));
  TRY(fields::ReadInt(reader, "RouteGeneration", report.RouteGeneration));
  TRY(fields::ReadString(reader, "StartCommandID", report.StartCommandID));
  TRY(fields::ReadString(reader, "StartupState", report.StartupState));
  TRY(fields::ReadInt(reader, "WorkerStateSeq", report.WorkerStateSeq));
  TRY(fields::ReadString(reader, "WorkerObservedAt", report.WorkerObservedAt));
  TRY(fields::ReadString(reader, "FinalResponse", report.FinalResponse));
  TRY(fields::ReadInt(reader, "AgentTurnDurationMS", report.AgentTurnDurationMS));
  TRY(fields::ReadString(reader, "NativeSessionID", report.NativeSessionID));
  // reader.Int yields an optional, so null or absent reads back as no exit code and 0 reads back
  // as 0.
  report.ExitCode = TRY(reader.Int("ExitCode"));
  TRY(fields::ReadString(reader, "ErrorType", report.ErrorType));
  TRY(fields::ReadString(reader, "ErrorMessage", report.ErrorMessage));
  TRY(fields::ReadString(reader, "ErrorDetail", report.ErrorDetail));
  return report;
}

// Only Sequence and ObservedAt are written, because the receipt's command id is its key in the
// receipts map.
void receipt::WriteJSON(Writer& writer) const {
  writer.BeginObject();
  writer.Key("Sequence").Int(Sequence);
  writer.Key("ObservedAt").String(ObservedAt);
  writer.EndObject();
}

base::Result<receipt> receipt::FromJSON(const nlohmann::json& value) {
  ObjectReader reader = TRY(ObjectReader::From(value));
  receipt result;
  TRY(fields::ReadInt(reader, "Sequence", result.Sequence));
  TRY(fields::ReadString(reader, "ObservedAt", result.ObservedAt));
  return result;
}

void journalExecution::WriteJSON(Writer& writer) const {
  writer.BeginObject();
  // The execution nests as its own object, and outcome is left out when it is empty.
  writer.Key("execution");
  WriteExecutionRecord(writer, Execution);
  writer.Key("state").String(State);
  fields::WriteStringOmitEmpty(writer, "outcome", Outcome);
  writer.EndObject();
}

base::Result<journalExecution> journalExecution::FromJSON(const nlohmann::json& value) {
  ObjectReader reader = TRY(ObjectReader::From(value));
  journalExecution result;
  // When "execution" is absent, readNested leaves result.Execution as it was constructed, and
  // checkExecutions then judges it against the map key.
  TRY(readNested(reader, "execution", &ReadExecutionRecord, result.Execution));
  TRY(fields::ReadString(reader, "state", result.State));
  TRY(fields::ReadString(reader, "outcome", result.Outcome));
  return result;
}

void boundaryState::WriteJSON(Writer& writer) const {
  writer.BeginObject();
  writer.Key("id").String(ID);
  // session_id is left out when it is empty, while the other strings are always written.
  fields::WriteStringOmitEmpty(writer, "session_id", SessionID);
  writer.Key("state").String(State);
  writer.Key("version").Int(Version);
  writer.Key("turn_epoch").Int(TurnEpoch);
  writer.Key("sealed_input_seq").Int(SealedInputSeq);
  writer.Key("successor_token_id").String(SuccessorTokenID);
  // Written as null when there is no list and as [] for an empty one, which readInputSeqs keeps
  // apart on reading.
  writer.Key("input_seqs");
  if (InputSeqs) {
    writer.BeginArray();
    for (std::int64_t seq : *InputSeqs) writer.Int(seq);
    writer.EndArray();
  } else {
    writer.Null();
  }
  // The receipt's four members are written inline here, not through a record writer, and
  // readResultReceipt reads the same keys.
  writer.Key("result_receipt");
  if (ResultReceipt) {
    writer.BeginObject();
    writer.Key("receipt_id").String(ResultReceipt->ReceiptID);
    writer.Key("provider").String(ResultReceipt->Provider);
    writer.Key("native_session_id").String(ResultReceipt->NativeSessionID);
    writer.Key("context_revision").String(ResultReceipt->ContextRevision);
    writer.EndObject();
  } else {
    writer.Null();
  }
  writer.EndObject();
}

base::Result<boundaryState> boundaryState::FromJSON(const nlohmann::json& value) {
  ObjectReader reader = TRY(ObjectReader::From(value));
  boundaryState result;
  TRY(fields::ReadString(reader, "id", result.ID));
  TRY(fields::ReadString(reader, "session_id", result.SessionID));
  TRY(fields::ReadString(reader, "state", result.State));
  TRY(fields::ReadInt(reader, "version", result.Version));
  TRY(fields::ReadInt(reader, "turn_epoch", result.TurnEpoch));
  TRY(fields::ReadInt(reader, "sealed_input_seq", result.SealedInputSeq));
  TRY(fields::ReadString(reader, "successor_token_id", result.SuccessorTokenID));
  TRY(readInputSeqs(reader, result.InputSeqs));
  // Checked before readNested so that, when Find finds nothing, ResultReceipt stays nullopt
  // instead of becoming an engaged empty receipt. A present receipt with all-empty strings still
  // reads back as a receipt.
  if (reader.Find("result_receipt") != nullptr) {
    boundaryResultReceipt resultReceipt;
    TRY(readNested(reader, "result_receipt", &readResultReceipt, resultReceipt));
    result.ResultReceipt = std::move(resultReceipt);
  }
  return result;
}

void journalReport::WriteJSON(Writer& writer) const {
  writer.BeginObject();
  // Sequence is unsigned: it is written with Uint and read back through readUint.
  writer.Key("sequence").Uint(Sequence);
  writer.Key("report");
  WriteReportRecord(writer, Report);
  writer.EndObject();
}

base::Result<journalReport> journalReport::FromJSON(const nlohmann::json& value) {
  ObjectReader reader = TRY(ObjectReader::From(value));
  journalReport result;
  TRY(readUint(reader, "sequence", result.Sequence));
  // checkReports later requires the nested report's SessionID and Status not to be blank.
  TRY(readNested(reader, "report", &ReadReportRecord, result.Report));
  return result;
}

void eventCursor::WriteJSON(Writer& writer) const {
  writer.BeginObject();
  writer.Key("log_epoch").Int(LogEpoch);
  writer.Key("next_seq").Int(NextSeq);
  writer.EndObject();
}

base::Result<eventCursor> eventCursor::FromJSON(const nlohmann::json& value) {
  ObjectReader reader = TRY(ObjectReader::From(value));
  eventCursor result;
  TRY(fields::ReadInt(reader, "log_epoch", result.LogEpoch));
  // checkEventCursors later requires next_seq to be at least 1 and log_epoch to be non-negative.
  TRY(fields::ReadInt(reader, "next_seq", result.NextSeq));
  return result;
}

void journalSessionEvent::WriteJSON(Writer& writer) const {
  writer.BeginObject();
  // send_after comes first and is left out when it is zero.
  fields::WriteIntOmitEmpty(writer, "send_after", SendAfter);
  writer.Key("sequence").Uint(Sequence);
  writer.Key("session_id").String(SessionID);
  writer.Key("batch_id").String(BatchID);
  writer.Key("log_epoch").Int(LogEpoch);
  writer.Key("session_seq").Int(SessionSeq);
  writer.Key("event");
  Event.WriteJSON(writer);
  writer.EndObject();
}

base::Result<journalSessionEvent> journalSessionEvent::FromJSON(const nlohmann::json& value) {
  ObjectReader reader = TRY(ObjectReader::From(value));
  journalSessionEvent result;
  TRY(fields::ReadInt(reader, "send_after", result.SendAfter));
  TRY(readUint(reader, "sequence", result.Sequence));
  TRY(fields::ReadString(reader, "session_id", result.SessionID));
  TRY(fields::ReadString(reader, "batch_id", result.BatchID));
  TRY(fields::ReadInt(reader, "log_epoch", result.LogEpoch));
  TRY(fields::ReadInt(reader, "session_seq", result.SessionSeq));
  // Decoded through SessionEvent::FromJSON, and validSessionEvent later requires its Actor and
  // Type not to be blank.
  TRY(readNested(reader, "event", &workercore::SessionEvent::FromJSON, result.Event));
  return result;
}

void journalBoundaryTerminal::WriteJSON(Writer& writer) const {
  writer.BeginObject();
  writer.Key("session_id").String(SessionID);
  writer.Key("boundary_id").String(BoundaryID);
  writer.Key("command");
  Command.WriteJSON(writer);
  // The receipt is written inline as {"ID": ...}, the only member that readNativeReceipt reads.
  writer.Key("receipt").BeginObject().Key("ID").String(Receipt.ID).EndObject();
  writer.Key("stop_reason").String(StopReason);
  writer.EndObject();
}

base::Result<journalBoundaryTerminal> journalBoundaryTerminal::FromJSON(
    const nlohmann::json& value) {
  ObjectReader reader = TRY(ObjectReader::From(value));
  journalBoundaryTerminal result;
  TRY(fields::ReadString(reader, "session_id", result.SessionID));
  TRY(fields::ReadString(reader, "boundary_id", result.BoundaryID));
  // readCommand clears the session capability, so a capability in a journal file never survives a
  // load.
  TRY(readNested(reader, "command", &readCommand, result.Command));
  TRY(readNested(reader, "receipt", &readNativeReceipt, result.Receipt));
  TRY(fields::ReadString(reader, "stop_reason", result.StopReason));
  return result;
}

void journalTerminalCommit::WriteJSON(Writer& writer) const {
  writer.BeginObject();
  writer.Key("identity").String(Identity);
  writer.Key("execution");
  WriteExecutionRecord(writer, Execution);
  writer.Key("outcome").String(Outcome);
  writer.Key("report");
  WriteReportRecord(writer, Report);
  // events is left out when empty, and readEvents appends the decoded events to result.Events in
  // list order.
  if (!Events.empty()) {
    writer.Key("events").BeginArray();
    for (const journalSessionEvent& event : Events) event.WriteJSON(writer);
    writer.EndArray();
  }
  writer.EndObject();
}

base::Result<journalTerminalCommit> journalTerminalCommit::FromJSON(const nlohmann::json& value) {
  ObjectReader reader = TRY(ObjectReader::From(value));
  journalTerminalCommit result;
  TRY(fields::ReadString(reader, "identity", result.Identity));
  TRY(readNested(reader, "execution", &ReadExecutionRecord, result.Execution));
  TRY(fields::ReadString(reader, "outcome", result.Outcome));
  TRY(readNested(reader, "report", &ReadReportRecord, result.Report));
  TRY(readEvents(reader, "events", result.Events));
  return result;
}

}  // namespace workerhttp
