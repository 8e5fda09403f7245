// What the stopped-source reconciliation sends and receives: the reporting credential's
// request and sealed reply, the backend's owner of a session, and the update cut-over
// receipt written with the handoff's two extra members.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace base::json {
class Writer;
}

namespace workerhttp {

// POST /worker/runtime/handoffs/{handoff}/source-reporting-credential; members in
// alphabetical order.
struct stoppedCredentialRequest {
  std::string Capability{};             // "capability"
  std::string CapabilityID{};           // "capability_id"
  std::int64_t ExpectedGeneration = 0;  // "expected_generation"
  std::string IdempotencyKey{};         // "idempotency_key"
  std::string ManagerInstanceID{};      // "manager_instance_id"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<stoppedCredentialRequest> FromJSON(const nlohmann::json& value);
  bool operator==(const stoppedCredentialRequest&) const = default;
};

// Its reply: the credential sealed to the stopped worker's polling key.
struct stoppedCredentialEnvelope {
  std::string WorkerID{};                // "worker_id"
  std::string PollCredentialEnvelope{};  // "poll_credential_envelope": padded base64

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<stoppedCredentialEnvelope> FromJSON(const nlohmann::json& value);
  bool operator==(const stoppedCredentialEnvelope&) const = default;
};

// GET /worker/sessions/{session}/state: who the backend says owns the session.
struct stoppedSessionOwner {
  std::string SessionID{};           // "session_id"
  std::string WorkerID{};            // "worker_id"
  std::string RuntimeID{};           // "runtime_id"
  std::int64_t RouteGeneration = 0;  // "route_generation"
  std::string ActiveBoundaryID{};    // "active_boundary_id"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<stoppedSessionOwner> FromJSON(const nlohmann::json& value);
  bool operator==(const stoppedSessionOwner&) const = default;
};

// The update cut-over receipt as the reconciliation writes it: the interrupted
// runtime's members with "handoff_id" after "runtime_id" and
// "source_stop_proof_sha256" last. Reading a receipt the interrupted runtime wrote
// leaves those two empty.
struct stoppedSourceReceipt {
  std::int64_t SchemaVersion = 1;        // "schema_version"
  std::string TransitionID{};            // "transition_id"
  std::string WorkerID{};                // "worker_id"
  std::string RuntimeID{};               // "runtime_id"
  std::string HandoffID{};               // "handoff_id"
  std::string JournalPathSHA256{};       // "journal_path_sha256"
  std::string JournalSHA256{};           // "journal_sha256"
  std::int64_t Unflushed = 0;            // "unflushed"
  std::int64_t AcknowledgedUnknown = 0;  // "acknowledged_unknown"
  std::int64_t SourcePID = 0;            // "source_pid"
  std::string SourcePIDStartTime{};      // "source_pid_start_time"
  std::string ManifestSHA256{};          // "manifest_sha256"
  std::string SourceStopProofSHA256{};   // "source_stop_proof_sha256"

  void WriteJSON(base::json::Writer& writer) const;
  std::string ToJSON() const;
  static base::Result<stoppedSourceReceipt> FromJSON(const nlohmann::json& value);
  bool operator==(const stoppedSourceReceipt&) const = default;
};

}  // namespace workerhttp
