// The backend's view of one execution, as the recovery reads it back.
#pragma once

#include <cstdint>
#include <string>

namespace workercore {

struct ExecutionObservation {
  // The same eight members as an Execution.
  std::string ID;
  std::string WorkerID;
  std::string SessionID;
  std::string CommandID;
  std::string RuntimeID;
  std::int64_t RouteGeneration = 0;
  std::string ClaimID;
  std::int64_t Revision = 0;
  // The claim attempt and the execution's lifecycle as the backend holds them.
  std::string ClaimAttemptID;
  std::int64_t ClaimSequence = 0;
  std::string Phase;
  std::string Outcome;
  std::string ResultDisposition;
  bool RecoveryRequired = false;
  std::string TerminalAt;  // RFC 3339

  bool operator==(const ExecutionObservation&) const = default;
};

}  // namespace workercore
