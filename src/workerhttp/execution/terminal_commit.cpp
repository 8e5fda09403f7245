/*
 * Builds the two request bodies a worker sends when a command ends, and derives the identity of a
 * staged terminal commit. terminalCommitIdentity hashes a compact JSON of the commit's execution,
 * outcome, report and journal events. WriteTerminalCommitBody flattens execution and report into
 * one body, decoding each journaled event again and wrapping it in its own batch through
 * commitBatch. WriteWorkerReportBody writes a report with empty members left out, forcing status
 * "error" for command-error reports. The wire structs and their tables are local to this file, and
 * each table's Field order is the written key order.
 */
#include "workerhttp/execution/terminal_commit.h"

#include "base/json/record.h"
#include "base/system/hash.h"
#include "workercore/command_error_report.h"

namespace workerhttp {
namespace {

namespace json = base::json;
using workercore::Report;

// Default schema version for every event and batch this file builds; commitBatch never overrides
// it.
constexpr std::int64_t kCommitSchemaVersion = 1;

// One staged event as a terminal commit carries it: no tool name, status or
// payload, the text always present.
struct commitEventWire {
  std::string Actor{};
  std::string BatchID{};
  std::string EventAt{};
  std::string EventType{};
  std::int64_t SchemaVersion = kCommitSchemaVersion;
  std::int64_t SessionSeq = 0;
  // Every committed event goes on the main stream; commitBatch relies on these defaults and sets
  // only the sequence numbers.
  std::string StreamID = "main";
  std::string StreamKind = "main";
  std::int64_t StreamSeq = 0;
  std::string Text{};

  void WriteJSON(json::Writer& writer) const;
  static base::Result<commitEventWire> FromJSON(const nlohmann::json& value);
};

// Each staged event travels as a batch of its own.
struct commitBatchWire {
  std::string BatchID{};
  std::vector<commitEventWire> Events{};
  std::int64_t FirstSeq = 0;
  std::int64_t LastSeq = 0;
  std::int64_t LogEpoch = 0;
  std::int64_t SchemaVersion = kCommitSchemaVersion;
  std::string SessionID{};

  void WriteJSON(json::Writer& writer) const;
  static base::Result<commitBatchWire> FromJSON(const nlohmann::json& value);
};

// Members in key order, every one always written.
struct terminalCommitRequestBody {
  std::int64_t AgentTurnDurationMS = 0;
  std::string ClaimID{};
  // Written under a key unlike its member name; see the body table.
  std::string NativeSessionID{};
  std::string CommandID{};
  std::string ErrorDetail{};
  std::string ErrorMessage{};
  std::string ErrorType{};
  std::vector<commitBatchWire> EventBatches{};
  // Optional, so a report without an exit code stays distinct from one whose exit code is 0.
  std::optional<std::int64_t> ExitCode{};
  std::int64_t ExpectedRevision = 0;
  std::string FinalResponse{};
  std::string Outcome{};
  std::int64_t RouteGeneration = 0;
  std::string RuntimeID{};
  std::string SessionID{};
  std::string Status{};
  std::string TerminalCommitID{};
  std::string WorkerID{};
};

// EventAt is written under "event_ts". The keys are alphabetical, which puts text last.
constexpr auto kCommitEventWireJSON = json::Object<commitEventWire>()
                                          .Field("actor", &commitEventWire::Actor)
                                          .Field("batch_id", &commitEventWire::BatchID)
                                          .Field("event_ts", &commitEventWire::EventAt)
                                          .Field("event_type", &commitEventWire::EventType)
                                          .Field("schema_version", &commitEventWire::SchemaVersion)
                                          .Field("session_seq", &commitEventWire::SessionSeq)
                                          .Field("stream_id", &commitEventWire::StreamID)
                                          .Field("stream_kind", &commitEventWire::StreamKind)
                                          .Field("stream_seq", &commitEventWire::StreamSeq)
                                          .Field("text", &commitEventWire::Text);

constexpr auto kCommitBatchWireJSON = json::Object<commitBatchWire>()
                                          .Field("batch_id", &commitBatchWire::BatchID)
                                          .Field("events", &commitBatchWire::Events)
                                          .Field("first_seq", &commitBatchWire::FirstSeq)
                                          .Field("last_seq", &commitBatchWire::LastSeq)
                                          .Field("log_epoch", &commitBatchWire::LogEpoch)
                                          .Field("schema_version", &commitBatchWire::SchemaVersion)
                                          .Field("session_id", &commitBatchWire::SessionID);

void commitEventWire::WriteJSON(json::Writer& writer) const {
  kCommitEventWireJSON.Write(writer, *this);
}
base::Result<commitEventWire> commitEventWire::FromJSON(const nlohmann::json& value) {
  return kCommitEventWireJSON.Decode(value);
}

void commitBatchWire::WriteJSON(json::Writer& writer) const {
  kCommitBatchWireJSON.Write(writer, *this);
}
base::Result<commitBatchWire> commitBatchWire::FromJSON(const nlohmann::json& value) {
  return kCommitBatchWireJSON.Decode(value);
}

// Keys are alphabetical. NativeSessionID's key sorts between claim_id and command_id, so the
// table, not the struct, fixes its place.
constexpr auto kTerminalCommitBodyJSON =
    json::Object<terminalCommitRequestBody>()
        .Field("agent_turn_duration_ms", &terminalCommitRequestBody::AgentTurnDurationMS)
        .Field("claim_id", &terminalCommitRequestBody::ClaimID)
        .Field("claude_session_id", &terminalCommitRequestBody::NativeSessionID)
        .Field("command_id", &terminalCommitRequestBody::CommandID)
        .Field("error_detail", &terminalCommitRequestBody::ErrorDetail)
        .Field("error_message", &terminalCommitRequestBody::ErrorMessage)
        .Field("error_type", &terminalCommitRequestBody::ErrorType)
        .Field("event_batches", &terminalCommitRequestBody::EventBatches)
        .Field("exit_code", &terminalCommitRequestBody::ExitCode)
        .Field("expected_revision", &terminalCommitRequestBody::ExpectedRevision)
        .Field("final_response", &terminalCommitRequestBody::FinalResponse)
        .Field("outcome", &terminalCommitRequestBody::Outcome)
        .Field("route_generation", &terminalCommitRequestBody::RouteGeneration)
        .Field("runtime_id", &terminalCommitRequestBody::RuntimeID)
        .Field("session_id", &terminalCommitRequestBody::SessionID)
        .Field("status", &terminalCommitRequestBody::Status)
        .Field("terminal_commit_id", &terminalCommitRequestBody::TerminalCommitID)
        .Field("worker_id", &terminalCommitRequestBody::WorkerID);

// Unlike the commit body, members are left out when empty. SessionID and AgentTurnDurationMS have
// no Field here, so they are never written into this body.
constexpr auto kWorkerReportBodyJSON =
    json::Object<Report>()
        .OmitEmpty("status", &Report::Status)
        .OmitEmpty("final_response", &Report::FinalResponse)
        .OmitEmpty("claude_session_id", &Report::NativeSessionID)
        .OmitEmpty("exit_code", &Report::ExitCode)
        .OmitEmpty("error_type", &Report::ErrorType)
        .OmitEmpty("error_message", &Report::ErrorMessage)
        .OmitEmpty("error_detail", &Report::ErrorDetail)
        .OmitEmpty("command_id", &Report::CommandID)
        .OmitEmpty("worker_id", &Report::WorkerID)
        .OmitEmpty("runtime_id", &Report::RuntimeID)
        .OmitEmpty("route_generation", &Report::RouteGeneration)
        .OmitEmpty("start_command_id", &Report::StartCommandID)
        .OmitEmpty("startup_state", &Report::StartupState)
        .OmitEmpty("worker_state_seq", &Report::WorkerStateSeq)
        .OmitEmpty("worker_observed_at", &Report::WorkerObservedAt);

// The journal keeps each event encoded, so it is decoded again here. A decode failure propagates
// through TRY and stops WriteTerminalCommitBody. Tool name, status and payload from the decoded
// event are dropped.
base::Result<commitBatchWire> commitBatch(const journalSessionEvent& queued) {
  const workercore::SessionEvent decoded = TRY(queued.Event.Decode());
  // StreamSeq copies SessionSeq. For example, an event queued with SessionSeq 7 in batch "b1"
  // becomes session_seq 7 and stream_seq 7 with batch_id "b1".
  commitEventWire event{
      .Actor = decoded.Actor,
      .BatchID = queued.BatchID,
      .EventAt = decoded.EventAt,
      .EventType = decoded.Type,
      .SessionSeq = queued.SessionSeq,
      .StreamSeq = queued.SessionSeq,
      .Text = decoded.Text,
  };
  // The batch holds exactly one event, so first_seq and last_seq are both that event's sequence, 7
  // in the example above.
  return commitBatchWire{
      .BatchID = queued.BatchID,
      .Events = {std::move(event)},
      .FirstSeq = queued.SessionSeq,
      .LastSeq = queued.SessionSeq,
      .LogEpoch = queued.LogEpoch,
      .SessionID = queued.SessionID,
  };
}

}  // namespace

// Content-derived, so the same staged commit always yields the same identity. commit.Identity is
// not hashed, so storing the result back does not change it. Any change to the key order or to the
// record writers changes every identity.
std::string terminalCommitIdentity(const journalTerminalCommit& commit) {
  json::Writer writer;
  writer.BeginObject();
  writer.Key("execution");
  WriteExecutionRecord(writer, commit.Execution);
  writer.Key("outcome").String(commit.Outcome);
  writer.Key("report");
  WriteReportRecord(writer, commit.Report);
  writer.Key("events");
  // No events are written as null rather than an empty array; writing [] here would change the
  // hashes.
  if (commit.Events.empty()) {
    writer.Null();
  } else {
    writer.BeginArray();
    for (const journalSessionEvent& event : commit.Events) event.WriteJSON(writer);
    writer.EndArray();
  }
  writer.EndObject();
  // 32 hexadecimal digits are 16 bytes, so the identity is "terminal-" followed by 32 digits, 41
  // characters in all.
  return "terminal-" + base::SHA256Hex(writer.Bytes()).substr(0, 32);
}

base::Error WriteTerminalCommitBody(json::Writer& writer, const journalTerminalCommit& commit) {
  const workercore::Execution& execution = commit.Execution;
  const Report& report = commit.Report;
  // ExpectedRevision comes from execution.Revision, and TerminalCommitID is commit.Identity as
  // stored; it is not recomputed here.
  terminalCommitRequestBody body{
      .AgentTurnDurationMS = report.AgentTurnDurationMS,
      .ClaimID = execution.ClaimID,
      .NativeSessionID = report.NativeSessionID,
      .CommandID = execution.CommandID,
      .ErrorDetail = report.ErrorDetail,
      .ErrorMessage = report.ErrorMessage,
      .ErrorType = report.ErrorType,
      .ExitCode = report.ExitCode,
      .ExpectedRevision = execution.Revision,
      .FinalResponse = report.FinalResponse,
      .Outcome = commit.Outcome,
      .RouteGeneration = execution.RouteGeneration,
      .RuntimeID = execution.RuntimeID,
      .SessionID = execution.SessionID,
      .Status = report.Status,
      .TerminalCommitID = commit.Identity,
      .WorkerID = execution.WorkerID,
  };
  // A failing event returns before the Write below, so nothing from this call reaches writer.
  for (const journalSessionEvent& event : commit.Events)
    body.EventBatches.push_back(TRY(commitBatch(event)));
  kTerminalCommitBodyJSON.Write(writer, body);
  // A null error means success.
  return nullptr;
}

void WriteWorkerReportBody(json::Writer& writer, const Report& report) {
  // Non-error reports are written as they are. Otherwise a copy is changed, so the caller's report
  // keeps its own status.
  if (!workercore::IsCommandErrorReport(report)) return kWorkerReportBodyJSON.Write(writer, report);
  // The backend takes a command's failure as an "error" output; the report's own
  // missing status only keeps the worker from taking its session for ended.
  Report sent = report;
  sent.Status = "error";
  kWorkerReportBodyJSON.Write(writer, sent);
}

}  // namespace workerhttp
