/*
 * Writes the one JSON file a worker leaves in the Manager state directory before a fenced exit.
 * exitRecordEnvironment::FromProcess gathers the Manager's variables, and the exitRecorder
 * constructor fills in the process id, the start-time lookup and the clock where the caller left
 * them unset. Each public record method hands write a builder. write checks that records are on,
 * looks up the start time, takes the time and writes the built text to a file named by PID.
 * Generic records merge caller details over fixed base fields; the admission record uses a fixed
 * struct with alphabetical keys.
 */
#include "cmd/quorbel-worker-next/exits/exit_records.h"

#include <unistd.h>

#include <utility>

#include "base/concurrency/clock.h"
#include "base/concurrency/context.h"
#include "base/json/record.h"
#include "base/sprintf.h"
#include "base/system/path.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "cmd/quorbel-worker-next/config/environment.h"
#include "fw/atomicio/atomicio.h"
#include "fw/procid/procid.h"
#include "workerhttp/request/errors.h"

namespace cmd {
namespace {

constexpr int kSchemaVersion = 1;
// Written as "exit_code" by recordWorkerFenceExit and as the default ExitCode of the admission
// record, which the encoder call below never overrides.
constexpr int kFencedExitCode = 78;
// Owner read and write only.
constexpr mode_t kRecordMode = 0600;
// The backend's detail is quoted only this far: enough to tell what happened,
// bounded whatever the reply held.
constexpr std::size_t kMaxDetailBytes = 500;

// The admission record: fixed members, in the file's (lexicographic) order.
struct admissionRecord {
  std::string AccountUID;
  std::string AttemptID;
  std::string BackendURLHash;
  std::string Code;
  std::string DeviceBindingHash;
  // Together with Operation and SchemaVersion, this keeps its default because
  // recordWorkerAdmissionExit never sets it.
  int ExitCode = kFencedExitCode;
  std::string HandoffID;
  std::int64_t Limit = 0;
  std::string ManagerInstanceID;
  std::string Operation = "worker account admission";
  int PID = 0;
  std::string PIDStartTime;
  double RecordedAt = 0;
  std::string Role;
  std::string RuntimeID;
  int SchemaVersion = kSchemaVersion;
  std::string TargetRuntimeID;
  std::string TargetWorkerID;
  std::string WorkerID;
};

namespace json = base::json;

// The keys are in lexicographic order, matching the struct's member order.
constexpr auto kAdmissionRecordJSON =
    json::Object<admissionRecord>()
        .Field("account_uid", &admissionRecord::AccountUID)
        .Field("attempt_id", &admissionRecord::AttemptID)
        .Field("backend_url_hash", &admissionRecord::BackendURLHash)
        .Field("code", &admissionRecord::Code)
        .Field("device_binding_hash", &admissionRecord::DeviceBindingHash)
        .Field("exit_code", &admissionRecord::ExitCode)
        .Field("handoff_id", &admissionRecord::HandoffID)
        .Field("limit", &admissionRecord::Limit)
        .Field("manager_instance_id", &admissionRecord::ManagerInstanceID)
        .Field("operation", &admissionRecord::Operation)
        .Field("pid", &admissionRecord::PID)
        .Field("pid_start_time", &admissionRecord::PIDStartTime)
        .Field("recorded_at", &admissionRecord::RecordedAt)
        .Field("role", &admissionRecord::Role)
        .Field("runtime_id", &admissionRecord::RuntimeID)
        .Field("schema_version", &admissionRecord::SchemaVersion)
        .Field("target_runtime_id", &admissionRecord::TargetRuntimeID)
        .Field("target_worker_id", &admissionRecord::TargetWorkerID)
        .Field("worker_id", &admissionRecord::WorkerID);

std::string cutDetail(const std::string& detail) {
  // A detail at or under the limit is returned unchanged, even if it is not valid UTF-8.
  if (detail.size() <= kMaxDetailBytes) return detail;
  // For example, a 600-byte detail whose 500th byte falls inside a multibyte character is cut to
  // 500 bytes, and the split character is then dropped, so the result may be shorter than 500.
  return base::DropInvalidUTF8(std::string_view(detail).substr(0, kMaxDetailBytes));
}

}  // namespace

exitRecordEnvironment exitRecordEnvironment::FromProcess() {
  return {.StateDir = exactEnv("QUORBEL_MANAGER_STATE_DIR"),
          .RuntimeID = exactEnv("QUORBEL_RUNTIME_ID"),
          .RegisteredWorkerID = exactEnv("QUORBEL_REGISTERED_WORKER_ID"),
          .ManagerInstanceID = exactEnv("QUORBEL_MANAGER_INSTANCE_ID"),
          .WorkerTargetID = exactEnv("QUORBEL_WORKER_TARGET_ID"),
          .DeviceBindingSHA256 = exactEnv("QUORBEL_DEVICE_BINDING_SHA256"),
          .WorkerMode = exactEnv("QUORBEL_WORKER_MODE"),
          .AttemptID = exactEnv("QUORBEL_WORKER_ATTEMPT_ID"),
          .HandoffID = exactEnv("QUORBEL_RUNTIME_HANDOFF_ID")};
}

exitRecorder::exitRecorder(exitRecordEnvironment environment, exitRecordProcess process)
    : environment_(std::move(environment)), process_(std::move(process)) {
  // Defaults are resolved once here, so write never has to check them again.
  if (process_.PID == 0) process_.PID = ::getpid();
  if (!process_.StartTime) process_.StartTime = procid::StartTime;
  if (process_.Clock == nullptr) process_.Clock = &base::RealClock();
}

base::Error exitRecorder::write(const std::function<std::string(const std::string& startTime,
                                                                double recordedAt)>& build) const {
  // This check comes before the start-time lookup, so a disabled recorder spends no ps run and
  // reports success.
  if (environment_.StateDir.empty() || environment_.RuntimeID.empty()) return nullptr;
  // A failed lookup returns before the builder runs, so nothing is written.
  std::string startTime = TRY(process_.StartTime(base::Context::Background(), process_.PID));
  // The time is taken after the start-time lookup, so "recorded_at" comes after the ps run.
  std::string record = build(startTime, base::UnixSeconds(process_.Clock->Now()));
  // For example, PID 4321 writes <StateDir>/worker-fence-4321.json, and a later record from the
  // same PID replaces it.
  std::string path =
      base::JoinPath({environment_.StateDir, base::Sprintf("worker-fence-%d.json", process_.PID)});
  return atomicio::WriteJSON(path, record, kRecordMode);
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
    // update overwrites keys that already exist, so details such as {"exit_code": 1} would replace
    // the base value 78.
    record.update(details);
    return base::json::Encode(record);
  });
}

base::Error exitRecorder::recordAuthenticationExit() const {
  return recordWorkerFenceExit(
      {{"code", "worker_authentication_failed"}, {"operation", "worker authentication"}});
}

base::Error exitRecorder::recordMachineOccupiedExit(
    const workerhttp::WorkerMachineOccupied& occupied) const {
  // The status code is always 409 here, whatever reply produced the occupancy error.
  return recordWorkerFenceExit({{"code", "worker_machine_occupied"},
                                {"operation", "worker machine occupancy"},
                                {"status_code", 409},
                                {"detail", cutDetail(occupied.Detail())}});
}

base::Error exitRecorder::recordWorkerAdmissionExit(
    const workerhttp::WorkerAdmissionRejected* rejection) const {
  if (rejection == nullptr) return nullptr;
  // A target id of only spaces trims to empty and falls back to the rejection's worker id.
  std::string targetWorkerID(base::TrimSpace(environment_.WorkerTargetID));
  if (targetWorkerID.empty()) targetWorkerID = rejection->workerID;
  // The builder captures locals by reference; write calls it before returning, so targetWorkerID
  // is still alive.
  return write([&](const std::string& startTime, double recordedAt) {
    // Designated initializers must follow member order. RuntimeID and TargetRuntimeID both take
    // the environment's runtime id.
    return kAdmissionRecordJSON.Encode({.AccountUID = rejection->uid,
                                        .AttemptID = environment_.AttemptID,
                                        .BackendURLHash = rejection->backendURLHash,
                                        .Code = rejection->code,
                                        .DeviceBindingHash = environment_.DeviceBindingSHA256,
                                        .HandoffID = environment_.HandoffID,
                                        .Limit = rejection->limit,
                                        .ManagerInstanceID = environment_.ManagerInstanceID,
                                        .PID = process_.PID,
                                        .PIDStartTime = startTime,
                                        .RecordedAt = recordedAt,
                                        .Role = environment_.WorkerMode,
                                        .RuntimeID = environment_.RuntimeID,
                                        .TargetRuntimeID = environment_.RuntimeID,
                                        .TargetWorkerID = targetWorkerID,
                                        .WorkerID = rejection->workerID});
  });
}

}  // namespace cmd
