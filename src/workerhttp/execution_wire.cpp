// The JSON forms of the execution bodies and acknowledgements: members in
// declaration order; replies read with the contract's rules (unknown members
// ignored, null as absent, integers without fractions).
#include "workerhttp/execution_wire.h"

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "workercore/json_fields_internal.h"

namespace workerhttp {
namespace {

using base::json::ObjectReader;
using base::json::Writer;
namespace fields = workercore::internal;

}  // namespace

void commandReceiptBody::WriteJSON(Writer& writer) const {
  writer.BeginObject();
  writer.Key("worker_id").String(WorkerID);
  writer.Key("session_id").String(SessionID);
  writer.Key("runtime_id").String(RuntimeID);
  writer.Key("route_generation").Int(RouteGeneration);
  writer.Key("receipt_state").String(ReceiptState);
  writer.Key("worker_state_seq").Int(WorkerStateSeq);
  writer.Key("worker_observed_at").String(WorkerObservedAt);
  writer.EndObject();
}

void transitionBody::WriteJSON(Writer& writer) const {
  writer.BeginObject();
  writer.Key("worker_id").String(WorkerID);
  writer.Key("session_id").String(SessionID);
  writer.Key("command_id").String(CommandID);
  writer.Key("runtime_id").String(RuntimeID);
  writer.Key("route_generation").Int(RouteGeneration);
  writer.Key("claim_id").String(ClaimID);
  writer.Key("expected_revision").Int(ExpectedRevision);
  writer.EndObject();
}

void cohortClaimMember::WriteJSON(Writer& writer) const {
  writer.BeginObject();
  writer.Key("command_id").String(CommandID);
  writer.Key("execution_id").String(ExecutionID);
  writer.Key("claim_id").String(ClaimID);
  writer.Key("expected_revision").Int(ExpectedRevision);
  writer.EndObject();
}

void cohortClaimBody::WriteJSON(Writer& writer) const {
  writer.BeginObject();
  writer.Key("worker_id").String(WorkerID);
  writer.Key("runtime_id").String(RuntimeID);
  writer.Key("route_generation").Int(RouteGeneration);
  writer.Key("members").BeginArray();
  for (const cohortClaimMember& member : Members) member.WriteJSON(writer);
  writer.EndArray();
  writer.EndObject();
}

base::Result<transitionAcknowledgement> transitionAcknowledgement::FromJSON(
    const nlohmann::json& value) {
  ObjectReader reader = TRY(ObjectReader::From(value));
  transitionAcknowledgement ack;
  TRY(fields::ReadString(reader, "id", ack.ID));
  TRY(fields::ReadInt(reader, "revision", ack.Revision));
  TRY(fields::ReadString(reader, "phase", ack.Phase));
  return ack;
}

base::Result<executionWire> executionWire::FromJSON(const nlohmann::json& value) {
  ObjectReader reader = TRY(ObjectReader::From(value));
  executionWire wire;
  TRY(fields::ReadString(reader, "id", wire.ID));
  TRY(fields::ReadString(reader, "session_id", wire.SessionID));
  TRY(fields::ReadString(reader, "command_id", wire.CommandID));
  TRY(fields::ReadString(reader, "owner_worker_id", wire.OwnerWorkerID));
  TRY(fields::ReadString(reader, "owner_runtime_id", wire.OwnerRuntimeID));
  TRY(fields::ReadInt(reader, "owner_route_generation", wire.OwnerRouteGeneration));
  TRY(fields::ReadString(reader, "claim_id", wire.ClaimID));
  TRY(fields::ReadInt(reader, "revision", wire.Revision));
  return wire;
}

base::Result<cohortAcknowledgement> cohortAcknowledgement::FromJSON(const nlohmann::json& value) {
  ObjectReader reader = TRY(ObjectReader::From(value));
  cohortAcknowledgement ack;
  TRY(fields::ReadString(reader, "session_id", ack.SessionID));
  TRY(fields::ReadString(reader, "boundary_id", ack.BoundaryID));
  TRY(fields::ReadEach(reader, "executions", [&ack](const nlohmann::json& element) -> base::Error {
    ack.Executions.push_back(TRY(executionWire::FromJSON(element)));
    return nullptr;
  }));
  return ack;
}

}  // namespace workerhttp
