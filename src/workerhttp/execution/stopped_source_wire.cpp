/*
 * Binds each of four wire structs to one constexpr JSON record table of key names and member
 * pointers. Every WriteJSON, FromJSON and ToJSON delegates to that table. The order of the Field
 * calls is the order members are written, and decoding reads the same keys. A key spelled in a
 * table therefore governs both directions, and a struct member missing from its table is neither
 * written nor read.
 */
#include "workerhttp/execution/stopped_source_wire.h"

#include "base/json/record.h"

namespace workerhttp {
namespace {

namespace json = base::json;

// Keys are listed alphabetically, so written requests come out in that order; moving a Field
// changes the bytes sent.
constexpr auto kCredentialRequestJSON =
    json::Object<stoppedCredentialRequest>()
        .Field("capability", &stoppedCredentialRequest::Capability)
        .Field("capability_id", &stoppedCredentialRequest::CapabilityID)
        .Field("expected_generation", &stoppedCredentialRequest::ExpectedGeneration)
        .Field("idempotency_key", &stoppedCredentialRequest::IdempotencyKey)
        .Field("manager_instance_id", &stoppedCredentialRequest::ManagerInstanceID);

// Only two members: the worker the envelope belongs to and the sealed credential text, kept as the
// string it arrives as.
constexpr auto kCredentialEnvelopeJSON =
    json::Object<stoppedCredentialEnvelope>()
        .Field("worker_id", &stoppedCredentialEnvelope::WorkerID)
        .Field("poll_credential_envelope", &stoppedCredentialEnvelope::PollCredentialEnvelope);

// Both route_generation and the identifiers are read by key, so member order here only matters
// when writing.
constexpr auto kSessionOwnerJSON =
    json::Object<stoppedSessionOwner>()
        .Field("session_id", &stoppedSessionOwner::SessionID)
        .Field("worker_id", &stoppedSessionOwner::WorkerID)
        .Field("runtime_id", &stoppedSessionOwner::RuntimeID)
        .Field("route_generation", &stoppedSessionOwner::RouteGeneration)
        .Field("active_boundary_id", &stoppedSessionOwner::ActiveBoundaryID);

// The place of each Field fixes where its key appears in a written receipt. handoff_id sits
// between runtime_id and journal_path_sha256, and source_stop_proof_sha256 comes after
// manifest_sha256; moving either changes the written layout.
constexpr auto kStoppedReceiptJSON =
    json::Object<stoppedSourceReceipt>()
        .Field("schema_version", &stoppedSourceReceipt::SchemaVersion)
        .Field("transition_id", &stoppedSourceReceipt::TransitionID)
        .Field("worker_id", &stoppedSourceReceipt::WorkerID)
        .Field("runtime_id", &stoppedSourceReceipt::RuntimeID)
        .Field("handoff_id", &stoppedSourceReceipt::HandoffID)
        .Field("journal_path_sha256", &stoppedSourceReceipt::JournalPathSHA256)
        .Field("journal_sha256", &stoppedSourceReceipt::JournalSHA256)
        .Field("unflushed", &stoppedSourceReceipt::Unflushed)
        .Field("acknowledged_unknown", &stoppedSourceReceipt::AcknowledgedUnknown)
        .Field("source_pid", &stoppedSourceReceipt::SourcePID)
        .Field("source_pid_start_time", &stoppedSourceReceipt::SourcePIDStartTime)
        .Field("manifest_sha256", &stoppedSourceReceipt::ManifestSHA256)
        .Field("source_stop_proof_sha256", &stoppedSourceReceipt::SourceStopProofSHA256);

}  // namespace

// Streams into the caller's writer, so the request can be nested inside a larger document.
void stoppedCredentialRequest::WriteJSON(json::Writer& writer) const {
  kCredentialRequestJSON.Write(writer, *this);
}
base::Result<stoppedCredentialRequest> stoppedCredentialRequest::FromJSON(
    const nlohmann::json& value) {
  return kCredentialRequestJSON.Decode(value);
}

void stoppedCredentialEnvelope::WriteJSON(json::Writer& writer) const {
  kCredentialEnvelopeJSON.Write(writer, *this);
}
base::Result<stoppedCredentialEnvelope> stoppedCredentialEnvelope::FromJSON(
    const nlohmann::json& value) {
  return kCredentialEnvelopeJSON.Decode(value);
}

void stoppedSessionOwner::WriteJSON(json::Writer& writer) const {
  kSessionOwnerJSON.Write(writer, *this);
}
base::Result<stoppedSessionOwner> stoppedSessionOwner::FromJSON(const nlohmann::json& value) {
  return kSessionOwnerJSON.Decode(value);
}

void stoppedSourceReceipt::WriteJSON(json::Writer& writer) const {
  kStoppedReceiptJSON.Write(writer, *this);
}
// Encodes through the same table as WriteJSON, so the string has the same member order and keys.
std::string stoppedSourceReceipt::ToJSON() const { return kStoppedReceiptJSON.Encode(*this); }
// Decoding uses the receipt table too, so a key added to the written receipt is also expected by
// this reader.
base::Result<stoppedSourceReceipt> stoppedSourceReceipt::FromJSON(const nlohmann::json& value) {
  return kStoppedReceiptJSON.Decode(value);
}

}  // namespace workerhttp
