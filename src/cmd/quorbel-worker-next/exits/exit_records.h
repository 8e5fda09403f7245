// Exit records: before the worker exits with code 78 under a Manager, it leaves in
// the Manager state directory one JSON file saying why (lost authentication, a
// refused connection, an occupied machine) and with what details.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/result.h"

namespace base {
class Clock;
class Context;
}  // namespace base

namespace workerhttp {
class WorkerAdmissionRejected;
class WorkerMachineOccupied;
}  // namespace workerhttp

namespace cmd {

// The Manager's variables that the records read, exactly as set (unset is empty).
struct exitRecordEnvironment {
  std::string StateDir{};             // QUORBEL_MANAGER_STATE_DIR; empty: no record.
  std::string RuntimeID{};            // QUORBEL_RUNTIME_ID; empty: no record.
  std::string RegisteredWorkerID{};   // QUORBEL_REGISTERED_WORKER_ID
  std::string ManagerInstanceID{};    // QUORBEL_MANAGER_INSTANCE_ID
  std::string WorkerTargetID{};       // QUORBEL_WORKER_TARGET_ID (used trimmed)
  std::string DeviceBindingSHA256{};  // QUORBEL_DEVICE_BINDING_SHA256
  std::string WorkerMode{};           // QUORBEL_WORKER_MODE
  std::string AttemptID{};            // QUORBEL_WORKER_ATTEMPT_ID
  std::string HandoffID{};            // QUORBEL_RUNTIME_HANDOFF_ID

  // Read from this process's environment.
  static exitRecordEnvironment FromProcess();
};

using StartTimeFunc = std::function<base::Result<std::string>(const base::Context& ctx, int pid)>;

// Whose exit a record states, and when.
struct exitRecordProcess {
  int PID = 0;                   // 0: this process.
  StartTimeFunc StartTime{};     // Empty: procid::StartTime.
  base::Clock* Clock = nullptr;  // Null: base::RealClock().
};

// Writes the records as "worker-fence-<pid>.json" (mode 0600, replacing a file left
// by an earlier process of the same id). Each writer does nothing and succeeds when
// the state directory or the runtime id is empty; otherwise it fails with the start
// time's failure (writing nothing) or the write's. Blocks for one ps run and the
// write.
class exitRecorder {
 public:
  exitRecorder(exitRecordEnvironment environment, exitRecordProcess process);

  // The base fields with every entry of `details` set over them.
  base::Error recordWorkerFenceExit(const nlohmann::json& details) const;
  base::Error recordAuthenticationExit() const;
  base::Error recordMachineOccupiedExit(const workerhttp::WorkerMachineOccupied& occupied) const;
  // Writes nothing for a null rejection.
  base::Error recordWorkerAdmissionExit(const workerhttp::WorkerAdmissionRejected* rejection) const;

 private:
  // Writes the record that `build` encodes (compact JSON) from the process's start
  // time and the time now, unless records are off.
  base::Error write(const std::function<std::string(const std::string& startTime,
                                                    double recordedAt)>& build) const;

  exitRecordEnvironment environment_;
  exitRecordProcess process_;
};

}  // namespace cmd
