// What the poll and the recovery reads receive: the poll reply in both its shapes,
// the backend's observation of one execution, and a session's lifecycle state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "workercore/command.h"
#include "workercore/execution_observation.h"
#include "workerhttp/execution/session_log_interest.h"

namespace base::json {
class Writer;
}

namespace workerhttp {

// The poll reply as the poll uses it.
struct pollReply {
  std::vector<workercore::Command> Commands{};             // "commands"
  std::optional<sessionLogInterest> SessionLogInterest{};  // "session_log_interest"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<pollReply> FromJSON(const nlohmann::json& value);
  bool operator==(const pollReply&) const = default;
};

// The reply body as received: an object ({"commands", "session_log_interest"})
// exactly when its first byte is "{" (no white space skipped), otherwise a bare
// list of commands, which carries no view interest. Failures: "decode worker poll
// envelope: %w" and "decode worker poll response: %w".
base::Result<pollReply> DecodePollReply(std::string_view body);

// GET /worker/session-executions/{id}: the backend's view of one execution, read
// both when a pending claim is examined and when a recovery is watched for its
// resolution.
struct executionObservationWire {
  std::string ID{};                       // "id"
  std::string SessionID{};                // "session_id"
  std::string CommandID{};                // "command_id"
  std::string OwnerWorkerID{};            // "owner_worker_id"
  std::string OwnerRuntimeID{};           // "owner_runtime_id"
  std::int64_t OwnerRouteGeneration = 0;  // "owner_route_generation"
  std::string ClaimID{};                  // "claim_id"
  std::string ClaimAttemptID{};           // "claim_attempt_id"
  std::int64_t ClaimSequence = 0;         // "claim_sequence"
  std::int64_t Revision = 0;              // "revision"
  std::string Phase{};                    // "phase"
  std::string Outcome{};                  // "outcome"
  std::string ResultDisposition{};        // "result_disposition"
  bool RecoveryRequired = false;          // "recovery_required"
  std::string TerminalAt{};               // "terminal_at"
  std::string RecoveryResolvedAt{};       // "recovery_resolved_at"

  workercore::ExecutionObservation Observation() const;
  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<executionObservationWire> FromJSON(const nlohmann::json& value);
  bool operator==(const executionObservationWire&) const = default;
};

// GET /me/sessions/{id}/state.
struct sessionStateWire {
  std::string SessionID{};  // "session_id"
  std::string Lifecycle{};  // "lifecycle"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<sessionStateWire> FromJSON(const nlohmann::json& value);
  bool operator==(const sessionStateWire&) const = default;
};

}  // namespace workerhttp
