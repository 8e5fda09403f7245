// The JSON forms of the execution bodies and acknowledgements, each declared once.
// Replies are read with the contract's rules: unknown members ignored, null as
// absent, integers without fractions.
#include "workerhttp/execution/execution_wire.h"

#include "base/json/record.h"

namespace workerhttp {
namespace {

namespace json = base::json;

// The receipt body's form, one member per commandReceiptBody field under the key its header
// comment names. WriteJSON and FromJSON below both go through this single table, so a key or field
// changed here changes what is sent and what is read back together.
constexpr auto kCommandReceiptBodyJSON =
    json::Object<commandReceiptBody>()
        .Field("worker_id", &commandReceiptBody::WorkerID)
        .Field("session_id", &commandReceiptBody::SessionID)
        .Field("runtime_id", &commandReceiptBody::RuntimeID)
        .Field("route_generation", &commandReceiptBody::RouteGeneration)
        .Field("receipt_state", &commandReceiptBody::ReceiptState)
        .Field("worker_state_seq", &commandReceiptBody::WorkerStateSeq)
        .Field("worker_observed_at", &commandReceiptBody::WorkerObservedAt);

// Every member of transitionBody: the handle's worker, session, command, runtime and route
// generation, then the claim and the revision the request expects the execution to have.
constexpr auto kTransitionBodyJSON =
    json::Object<transitionBody>()
        .Field("worker_id", &transitionBody::WorkerID)
        .Field("session_id", &transitionBody::SessionID)
        .Field("command_id", &transitionBody::CommandID)
        .Field("runtime_id", &transitionBody::RuntimeID)
        .Field("route_generation", &transitionBody::RouteGeneration)
        .Field("claim_id", &transitionBody::ClaimID)
        .Field("expected_revision", &transitionBody::ExpectedRevision);

// One cohort member, declared ahead of kCohortClaimBodyJSON, whose "members" key holds a vector of
// this type.
constexpr auto kCohortClaimMemberJSON =
    json::Object<cohortClaimMember>()
        .Field("command_id", &cohortClaimMember::CommandID)
        .Field("execution_id", &cohortClaimMember::ExecutionID)
        .Field("claim_id", &cohortClaimMember::ClaimID)
        .Field("expected_revision", &cohortClaimMember::ExpectedRevision);

// The cohort claim carries worker, runtime and route generation once for the whole claim, while
// each member names its own command, execution, claim and expected revision.
constexpr auto kCohortClaimBodyJSON =
    json::Object<cohortClaimBody>()
        .Field("worker_id", &cohortClaimBody::WorkerID)
        .Field("runtime_id", &cohortClaimBody::RuntimeID)
        .Field("route_generation", &cohortClaimBody::RouteGeneration)
        .Field("members", &cohortClaimBody::Members);

// A single transition's reply: the execution's id, the revision the reply reports, and its phase.
constexpr auto kTransitionAcknowledgementJSON =
    json::Object<transitionAcknowledgement>()
        .Field("id", &transitionAcknowledgement::ID)
        .Field("revision", &transitionAcknowledgement::Revision)
        .Field("phase", &transitionAcknowledgement::Phase);

// One execution of a cohort reply: the owner tuple that requests send as worker_id, runtime_id and
// route_generation comes back here under owner_ keys, and the executionWire fields keep that
// prefix.
constexpr auto kExecutionWireJSON =
    json::Object<executionWire>()
        .Field("id", &executionWire::ID)
        .Field("session_id", &executionWire::SessionID)
        .Field("command_id", &executionWire::CommandID)
        .Field("owner_worker_id", &executionWire::OwnerWorkerID)
        .Field("owner_runtime_id", &executionWire::OwnerRuntimeID)
        .Field("owner_route_generation", &executionWire::OwnerRouteGeneration)
        .Field("claim_id", &executionWire::ClaimID)
        .Field("revision", &executionWire::Revision);

// The cohort reply names the session and turn boundary and lists each execution under "executions"
// in the executionWire form above.
constexpr auto kCohortAcknowledgementJSON =
    json::Object<cohortAcknowledgement>()
        .Field("session_id", &cohortAcknowledgement::SessionID)
        .Field("boundary_id", &cohortAcknowledgement::BoundaryID)
        .Field("executions", &cohortAcknowledgement::Executions);

}  // namespace

// Each WriteJSON/FromJSON pair from here on forwards to its type's table and adds nothing, so the
// tables alone decide the wire form; FromJSON returns a base::Result, so a body that does not fit
// the form reaches the caller as a failure.
void commandReceiptBody::WriteJSON(json::Writer& writer) const {
  kCommandReceiptBodyJSON.Write(writer, *this);
}
base::Result<commandReceiptBody> commandReceiptBody::FromJSON(const nlohmann::json& value) {
  return kCommandReceiptBodyJSON.Decode(value);
}

void transitionBody::WriteJSON(json::Writer& writer) const {
  kTransitionBodyJSON.Write(writer, *this);
}
base::Result<transitionBody> transitionBody::FromJSON(const nlohmann::json& value) {
  return kTransitionBodyJSON.Decode(value);
}

void cohortClaimMember::WriteJSON(json::Writer& writer) const {
  kCohortClaimMemberJSON.Write(writer, *this);
}
base::Result<cohortClaimMember> cohortClaimMember::FromJSON(const nlohmann::json& value) {
  return kCohortClaimMemberJSON.Decode(value);
}

void cohortClaimBody::WriteJSON(json::Writer& writer) const {
  kCohortClaimBodyJSON.Write(writer, *this);
}
base::Result<cohortClaimBody> cohortClaimBody::FromJSON(const nlohmann::json& value) {
  return kCohortClaimBodyJSON.Decode(value);
}

void transitionAcknowledgement::WriteJSON(json::Writer& writer) const {
  kTransitionAcknowledgementJSON.Write(writer, *this);
}
base::Result<transitionAcknowledgement> transitionAcknowledgement::FromJSON(
    const nlohmann::json& value) {
  return kTransitionAcknowledgementJSON.Decode(value);
}

void executionWire::WriteJSON(json::Writer& writer) const {
  kExecutionWireJSON.Write(writer, *this);
}
base::Result<executionWire> executionWire::FromJSON(const nlohmann::json& value) {
  return kExecutionWireJSON.Decode(value);
}

void cohortAcknowledgement::WriteJSON(json::Writer& writer) const {
  kCohortAcknowledgementJSON.Write(writer, *this);
}
base::Result<cohortAcknowledgement> cohortAcknowledgement::FromJSON(const nlohmann::json& value) {
  return kCohortAcknowledgementJSON.Decode(value);
}

}  // namespace workerhttp
