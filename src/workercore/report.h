// A worker report about a session command: startup, error, stop or terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace workercore {

// No JSON keys; members the builder leaves empty are absent from the report body.
struct Report {
  std::string SessionID;
  std::string CommandID;
  // "running"/"idle" (startup), "stopped" (stop), a terminal status, or empty (error).
  std::string Status;
  std::string WorkerID;
  std::string RuntimeID;
  std::int64_t RouteGeneration = 0;
  std::string StartCommandID;       // Startup reports.
  std::string StartupState;         // How far the start got, such as "native_started".
  std::int64_t WorkerStateSeq = 0;  // Numbered by the backend client.
  std::string WorkerObservedAt;     // When the backend client numbered it.
  std::string FinalResponse;
  std::int64_t AgentTurnDurationMS = 0;
  std::string NativeSessionID;
  std::optional<std::int64_t> ExitCode;
  std::string ErrorType;  // Such as "agent_start_failed".
  std::string ErrorMessage;
  std::string ErrorDetail;

  bool operator==(const Report&) const = default;
};

}  // namespace workercore
