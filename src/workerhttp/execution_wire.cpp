// The JSON forms of the execution bodies and acknowledgements, each declared once.
// Replies are read with the contract's rules: unknown members ignored, null as
// absent, integers without fractions.
#include "workerhttp/execution_wire.h"

#include "base/json/record.h"

namespace workerhttp {
namespace {

namespace json = base::json;

// Keys are written in the order listed here. The same order holds for every table below, and none
// of them is alphabetical.
constexpr auto kCommandReceiptBodyJSON = json::Object<commandReceiptBody>(
    json::Field("worker_id", &commandReceiptBody::WorkerID),
    json::Field("session_id", &commandReceiptBody::SessionID),
    json::Field("runtime_id", &commandReceiptBody::RuntimeID),
    json::Field("route_generation", &commandReceiptBody::RouteGeneration),
    json::Field("receipt_state", &commandReceiptBody::ReceiptState),
    json::Field("worker_state_seq", &commandReceiptBody::WorkerStateSeq),
    json::Field("worker_observed_at", &commandReceiptBody::WorkerObservedAt));

// The execution's identity and ownership: command and claim, the owner's runtime and route
// generation, and the revision it is expected to be at.
constexpr auto kTransitionBodyJSON = json::Object<transitionBody>(
    json::Field("worker_id", &transitionBody::WorkerID),
    json::Field("session_id", &transitionBody::SessionID),
    json::Field("command_id", &transitionBody::CommandID),
    json::Field("runtime_id", &transitionBody::RuntimeID),
    json::Field("route_generation", &transitionBody::RouteGeneration),
    json::Field("claim_id", &transitionBody::ClaimID),
    json::Field("expected_revision", &transitionBody::ExpectedRevision));

// One execution within a cohort claim, with its own claim id and expected revision.
constexpr auto kCohortClaimMemberJSON = json::Object<cohortClaimMember>(
    json::Field("command_id", &cohortClaimMember::CommandID),
    json::Field("execution_id", &cohortClaimMember::ExecutionID),
    json::Field("claim_id", &cohortClaimMember::ClaimID),
    json::Field("expected_revision", &cohortClaimMember::ExpectedRevision));

// The worker, runtime and route generation are given once for the whole cohort; members holds one
// entry per execution being claimed.
constexpr auto kCohortClaimBodyJSON = json::Object<cohortClaimBody>(
    json::Field("worker_id", &cohortClaimBody::WorkerID),
    json::Field("runtime_id", &cohortClaimBody::RuntimeID),
    json::Field("route_generation", &cohortClaimBody::RouteGeneration),
    json::Field("members", &cohortClaimBody::Members));

// The server's reply to a transition: the execution id, its new revision and its phase.
constexpr auto kTransitionAcknowledgementJSON = json::Object<transitionAcknowledgement>(
    json::Field("id", &transitionAcknowledgement::ID),
    json::Field("revision", &transitionAcknowledgement::Revision),
    json::Field("phase", &transitionAcknowledgement::Phase));

// Ownership is read under owner_ prefixed keys here, while the request bodies above use plain
// worker_id, runtime_id and route_generation. Mixing up the two spellings loses the value.
constexpr auto kExecutionWireJSON = json::Object<executionWire>(
    json::Field("id", &executionWire::ID), json::Field("session_id", &executionWire::SessionID),
    json::Field("command_id", &executionWire::CommandID),
    json::Field("owner_worker_id", &executionWire::OwnerWorkerID),
    json::Field("owner_runtime_id", &executionWire::OwnerRuntimeID),
    json::Field("owner_route_generation", &executionWire::OwnerRouteGeneration),
    json::Field("claim_id", &executionWire::ClaimID),
    json::Field("revision", &executionWire::Revision));

// A cohort reply: the session and boundary ids, and an executions array whose elements take
// executionWire's form.
constexpr auto kCohortAcknowledgementJSON = json::Object<cohortAcknowledgement>(
    json::Field("session_id", &cohortAcknowledgement::SessionID),
    json::Field("boundary_id", &cohortAcknowledgement::BoundaryID),
    json::Field("executions", &cohortAcknowledgement::Executions));

}  // namespace

// Every WriteJSON and FromJSON below only delegates to its table. A member added to a struct must
// also get a Field in that table, or it is silently neither written nor read.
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
// Decoding fills only the keys listed in kExecutionWireJSON; any other member of a reply is not
// read.
base::Result<executionWire> executionWire::FromJSON(const nlohmann::json& value) {
  return kExecutionWireJSON.Decode(value);
}

void cohortAcknowledgement::WriteJSON(json::Writer& writer) const {
  kCohortAcknowledgementJSON.Write(writer, *this);
}
// Executions inside the acknowledgement come back as executionWire values, with the same owner_
// key spelling.
base::Result<cohortAcknowledgement> cohortAcknowledgement::FromJSON(const nlohmann::json& value) {
  return kCohortAcknowledgementJSON.Decode(value);
}

}  // namespace workerhttp
