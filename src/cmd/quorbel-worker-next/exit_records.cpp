/*
 * Writes the JSON exit record the Manager reads when the worker exits fenced.
 * exitRecordEnvironment captures the Manager's variables once, and exitRecorder fills in the
 * process id, the start-time reader and the clock. Each record method builds its fields through
 * write, which adds the start time and a timestamp and stores the record as
 * "worker-fence-<pid>.json" in the state directory. Without a state directory or a runtime id, no
 * record is written and no failure is reported.
 */
#include "cmd/quorbel-worker-next/exit_records.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/path.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "base/time.h"
#include "fw/atomicio/atomicio.h"
#include "fw/procid/procid.h"
#include "workerhttp/errors.h"

namespace cmd {
namespace {

constexpr int kSchemaVersion = 1;
// Equals kExitFenced, because the record states the exit code the process is about to return.
constexpr int kFencedExitCode = 78;
constexpr mode_t kRecordMode = 0600;
// The backend's detail is quoted only this far: enough to tell what happened,
// bounded whatever the reply held.
constexpr std::size_t kMaxDetailBytes = 500;

// Unlike env, nothing is trimmed, and unset and empty both read as empty.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string cutDetail(const std::string& detail) {
  if (detail.size() <= kMaxDetailBytes) return detail;
  // The 500-byte cut can end inside a multi-byte character, hence DropInvalidUTF8 on the cut text.
  // Shorter detail is kept unchanged.
  return base::DropInvalidUTF8(std::string_view(detail).substr(0, kMaxDetailBytes));
}

}  // namespace

exitRecordEnvironment exitRecordEnvironment::FromProcess() {
  return {.StateDir = variable("QUORBEL_MANAGER_STATE_DIR"),
          .RuntimeID = variable("QUORBEL_RUNTIME_ID"),
          .RegisteredWorkerID = variable("QUORBEL_REGISTERED_WORKER_ID"),
          .ManagerInstanceID = variable("QUORBEL_MANAGER_INSTANCE_ID"),
          .WorkerTargetID = variable("QUORBEL_WORKER_TARGET_ID"),
          .DeviceBindingSHA256 = variable("QUORBEL_DEVICE_BINDING_SHA256"),
          .WorkerMode = variable("QUORBEL_WORKER_MODE"),
          .AttemptID = variable("QUORBEL_WORKER_ATTEMPT_ID"),
          .HandoffID = variable("QUORBEL_RUNTIME_HANDOFF_ID")};
}

exitRecorder::exitRecorder(exitRecordEnvironment environment, exitRecordProcess process)
    : environment_(std::move(environment)), process_(std::move(process)) {
  // Zero or empty fields are filled from the running process, so a caller can supply its own PID,
  // start-time reader and clock.
  if (process_.PID == 0) process_.PID = ::getpid();
  if (!process_.StartTime) process_.StartTime = procid::StartTime;
  if (process_.Clock == nullptr) process_.Clock = &base::RealClock();
}

base::Error exitRecorder::write(
    const std::function<nlohmann::json(const std::string& startTime, double recordedAt)>& build)
    const {
  if (environment_.StateDir.empty() || environment_.RuntimeID.empty()) return nullptr;
  // A start time that cannot be read fails the whole write before any record is built.
  std::string startTime = TRY(process_.StartTime(base::Context::Background(), process_.PID));
  nlohmann::json record = build(startTime, base::UnixSeconds(process_.Clock->Now()));
  // The file is named by PID, so a second record from the same process replaces the first. The
  // record carries pid_start_time alongside the PID.
  std::string path =
      base::JoinPath({environment_.StateDir, base::Sprintf("worker-fence-%d.json", process_.PID)});
  return atomicio::WriteJSONValue(path, record, kRecordMode);
}

base::Error exitRecorder::recordWorkerFenceExit(const nlohmann::json& details) const {
  return write([&](const std::string& startTime, double recordedAt) {
    nlohmann::json record = {
        {"schema_version", kSchemaVersion},
        {"pid", process_.PID},
        {"pid_start_time", startTime},
        {"runtime_id", environment_.RuntimeID},
        {"worker_id", environment_.RegisteredWorkerID},
        {"manager_instance_id", environment_.ManagerInstanceID},
        {"exit_code", kFencedExitCode},
        {"recorded_at", recordedAt},
    };
    // update lets a detail key replace a base field of the same name. The keys of the two callers
    // here do not overlap the base fields.
    record.update(details);
    return record;
  });
}

base::Error exitRecorder::recordAuthenticationExit() const {
  return recordWorkerFenceExit(
      {{"code", "worker_authentication_failed"}, {"operation", "worker authentication"}});
}

base::Error exitRecorder::recordMachineOccupiedExit(
    const workerhttp::WorkerMachineOccupied& occupied) const {
  return recordWorkerFenceExit({{"code", "worker_machine_occupied"},
                                {"operation", "worker machine occupancy"},
                                {"status_code", 409},
                                {"detail", cutDetail(occupied.Detail())}});
}

base::Error exitRecorder::recordWorkerAdmissionExit(
    const workerhttp::WorkerAdmissionRejected* rejection) const {
  // A null rejection writes nothing and succeeds.
  if (rejection == nullptr) return nullptr;
  std::string targetWorkerID(base::TrimSpace(environment_.WorkerTargetID));
  // The Manager's target worker id, trimmed, names the worker the admission was for; when it is
  // empty, the rejected worker's id is used.
  if (targetWorkerID.empty()) targetWorkerID = rejection->workerID;
  return write([&](const std::string& startTime, double recordedAt) {
    // This record is built whole rather than through recordWorkerFenceExit and carries more
    // fields; target_runtime_id repeats runtime_id.
    return nlohmann::json{
        {"account_uid", rejection->uid},
        {"attempt_id", environment_.AttemptID},
        {"backend_url_hash", rejection->backendURLHash},
        {"code", rejection->code},
        {"device_binding_hash", environment_.DeviceBindingSHA256},
        {"exit_code", kFencedExitCode},
        {"handoff_id", environment_.HandoffID},
        {"limit", rejection->limit},
        {"manager_instance_id", environment_.ManagerInstanceID},
        {"operation", "worker account admission"},
        {"pid", process_.PID},
        {"pid_start_time", startTime},
        {"recorded_at", recordedAt},
        {"role", environment_.WorkerMode},
        {"runtime_id", environment_.RuntimeID},
        {"schema_version", kSchemaVersion},
        {"target_runtime_id", environment_.RuntimeID},
        {"target_worker_id", targetWorkerID},
        {"worker_id", rejection->workerID},
    };
  });
}

}  // namespace cmd
