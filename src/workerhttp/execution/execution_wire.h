// The bodies the client sends to receipt commands, claim and move session
// executions, and the acknowledgements it reads back; each readable and writable
// from one declared form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace base::json {
class Writer;
}

namespace workerhttp {

// POST /worker/commands/{command id}/receipt.
struct commandReceiptBody {
  std::string WorkerID{};                 // "worker_id"
  std::string SessionID{};                // "session_id"
  std::string RuntimeID{};                // "runtime_id"
  std::int64_t RouteGeneration = 0;       // "route_generation"
  std::string ReceiptState = "received";  // "receipt_state"
  std::int64_t WorkerStateSeq = 0;        // "worker_state_seq"
  std::string WorkerObservedAt{};         // "worker_observed_at"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<commandReceiptBody> FromJSON(const nlohmann::json& value);
  bool operator==(const commandReceiptBody&) const = default;
};

// POST /worker/session-executions/{execution id}/{action}: the execution handle's
// tuple.
struct transitionBody {
  std::string WorkerID{};             // "worker_id"
  std::string SessionID{};            // "session_id"
  std::string CommandID{};            // "command_id"
  std::string RuntimeID{};            // "runtime_id"
  std::int64_t RouteGeneration = 0;   // "route_generation"
  std::string ClaimID{};              // "claim_id"
  std::int64_t ExpectedRevision = 0;  // "expected_revision"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<transitionBody> FromJSON(const nlohmann::json& value);
  bool operator==(const transitionBody&) const = default;
};

// One input of a cohort claim.
struct cohortClaimMember {
  std::string CommandID{};            // "command_id"
  std::string ExecutionID{};          // "execution_id"
  std::string ClaimID{};              // "claim_id"
  std::int64_t ExpectedRevision = 0;  // "expected_revision"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<cohortClaimMember> FromJSON(const nlohmann::json& value);
  bool operator==(const cohortClaimMember&) const = default;
};

// POST /worker/sessions/{session id}/turn-boundaries/{boundary id}/session-executions/claim.
struct cohortClaimBody {
  std::string WorkerID{};                    // "worker_id"
  std::string RuntimeID{};                   // "runtime_id"
  std::int64_t RouteGeneration = 0;          // "route_generation"
  std::vector<cohortClaimMember> Members{};  // "members"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<cohortClaimBody> FromJSON(const nlohmann::json& value);
  bool operator==(const cohortClaimBody&) const = default;
};

// The reply to a lifecycle request. Phase is read but never examined.
struct transitionAcknowledgement {
  std::string ID{};           // "id"
  std::int64_t Revision = 0;  // "revision"
  std::string Phase{};        // "phase"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<transitionAcknowledgement> FromJSON(const nlohmann::json& value);
  bool operator==(const transitionAcknowledgement&) const = default;
};

// One execution of a cohort acknowledgement.
struct executionWire {
  std::string ID{};                       // "id"
  std::string SessionID{};                // "session_id"
  std::string CommandID{};                // "command_id"
  std::string OwnerWorkerID{};            // "owner_worker_id"
  std::string OwnerRuntimeID{};           // "owner_runtime_id"
  std::int64_t OwnerRouteGeneration = 0;  // "owner_route_generation"
  std::string ClaimID{};                  // "claim_id"
  std::int64_t Revision = 0;              // "revision"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<executionWire> FromJSON(const nlohmann::json& value);
  bool operator==(const executionWire&) const = default;
};

// The reply to a cohort claim.
struct cohortAcknowledgement {
  std::string SessionID{};                  // "session_id"
  std::string BoundaryID{};                 // "boundary_id"
  std::vector<executionWire> Executions{};  // "executions"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<cohortAcknowledgement> FromJSON(const nlohmann::json& value);
  bool operator==(const cohortAcknowledgement&) const = default;
};

}  // namespace workerhttp
