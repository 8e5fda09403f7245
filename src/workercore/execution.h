// The worker's handle on one claimed session execution. Built by the backend client
// when it claims and handed back to it for every transition of that execution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace workercore {

// No JSON keys: the journal stores it under the member names.
struct Execution {
  std::string ID;
  std::string WorkerID;
  std::string SessionID;
  std::string CommandID;
  std::string RuntimeID;
  std::int64_t RouteGeneration = 0;
  std::string ClaimID;
  // The revision after the last transition the backend accepted; the backend client
  // raises it in the caller's handle as transitions are acknowledged.
  std::int64_t Revision = 0;

  bool operator==(const Execution&) const = default;
};

// An absent handle stands for a command without execution identity. The runtime
// passes what Receive gave it unchanged; Finish, NativeStarted and RecoverUnknown do
// nothing and succeed for an absent handle.
using ExecutionHandle = std::optional<Execution>;

}  // namespace workercore
