/*
 * Pins the bytes of the worker-fence-<pid>.json files an exitRecorder writes into its state
 * directory. These are built from an exitRecordEnvironment and a process description: a PID, a
 * start-time lookup and a clock. Records are JSON with sorted keys, two-space indent and a final
 * newline, mode 0600, "<" and ">" escaped, and recorded_at given as seconds in double precision.
 * Each record method returns a null error on success; it writes nothing without a state directory
 * or runtime ID, and nothing when the start-time lookup fails. An empty process description uses
 * the real process.
 */
#include "cmd/quorbel-worker-next/exits/exit_records.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/clock.h"
#include "base/concurrency/context.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "workerhttp/request/errors.h"

namespace {

using namespace std::chrono_literals;

constexpr int kExitedPID = 4242;
// The only PID the stubbed lookup accepts; any other pid fails with "wrong pid", so a recorder
// must look up its own PID.
const char* const kStartTime = "ps:Mon Jan 5 10:00:00 2026";

// 2026-01-01T00:00:00.25Z. Recorded as its nanoseconds divided by 10^9 in double
// precision, whose shortest text is 1767225600.2499998.
const base::Clock::SystemTime kRecordedAt =
    base::Clock::SystemTime(std::chrono::milliseconds(1767225600250));

class ExitRecordsTest : public testing::Test {
 protected:
  // WorkerTargetID is empty, so target_worker_id falls back to the rejection's worker ID.
  // WorkerMode appears as "role" and DeviceBindingSHA256 as "device_binding_hash" in admission
  // records.
  cmd::exitRecordEnvironment managed() const {
    return {.StateDir = dir_.path().string(),
            .RuntimeID = "go-worker-100-1",
            .RegisteredWorkerID = "wrk_registered",
            .ManagerInstanceID = "mgr-1",
            .WorkerTargetID = "",
            .DeviceBindingSHA256 = "d1",
            .WorkerMode = "candidate",
            .AttemptID = "attempt-3",
            .HandoffID = "handoff-9"};
  }
  // Every recorder shares clock_, which stays at kRecordedAt, so recorded_at is the same in each
  // record.
  cmd::exitRecorder recorder(cmd::exitRecordEnvironment environment) {
    return cmd::exitRecorder(
        std::move(environment),
        {.PID = kExitedPID,
         .StartTime = [](const base::Context&, int pid) -> base::Result<std::string> {
           if (pid != kExitedPID) return base::Fail(base::New("wrong pid"));
           return std::string(kStartTime);
         },
         .Clock = &clock_});
  }
  std::string record() const {
    return testsupport::ReadFileText(dir_.path() / "worker-fence-4242.json").value_or("<none>");
  }

  testsupport::TempDir dir_;
  base::ManualClock clock_{kRecordedAt};
};

// A 409 from register wrapped as occupancy; the detail becomes the record's "detail" and 409 its
// "status_code".
workerhttp::WorkerMachineOccupied occupied(std::string detail) {
  workerhttp::backendResponseError fields;
  fields.Method = "POST";
  fields.Path = "/worker/register";
  fields.Status = 409;
  fields.Detail = std::move(detail);
  return workerhttp::WorkerMachineOccupied(workerhttp::NewBackendResponseError(fields));
}

// workerID "wrk_backend" differs from the environment's "wrk_registered", so the admission record
// shows which of the two it takes.
workerhttp::WorkerAdmissionRejected rejection() {
  workerhttp::WorkerAdmissionRejected rejected;
  rejected.code = "worker_connection_limit";
  rejected.uid = "acct-7";
  rejected.workerID = "wrk_backend";
  rejected.limit = 2;
  rejected.backendURLHash = std::string(64, 'a');
  return rejected;
}

TEST_F(ExitRecordsTest, AuthenticationRecordBytes) {
  // A null error is success. The authentication record holds only the base fields: code,
  // exit_code, manager_instance_id, operation, pid, pid_start_time, recorded_at, runtime_id,
  // schema_version and worker_id from RegisteredWorkerID. It has no attempt, handoff or role.
  ASSERT_FALSE(recorder(managed()).recordAuthenticationExit());
  EXPECT_EQ(record(),
            "{\n"
            "  \"code\": \"worker_authentication_failed\",\n"
            "  \"exit_code\": 78,\n"
            "  \"manager_instance_id\": \"mgr-1\",\n"
            "  \"operation\": \"worker authentication\",\n"
            "  \"pid\": 4242,\n"
            "  \"pid_start_time\": \"ps:Mon Jan 5 10:00:00 2026\",\n"
            "  \"recorded_at\": 1767225600.2499998,\n"
            "  \"runtime_id\": \"go-worker-100-1\",\n"
            "  \"schema_version\": 1,\n"
            "  \"worker_id\": \"wrk_registered\"\n"
            "}\n");
  // Owner read and write only.
  EXPECT_EQ(testsupport::ModeOf(dir_.path() / "worker-fence-4242.json"), 0600u);
}

TEST_F(ExitRecordsTest, MachineOccupancyRecordBytes) {
  ASSERT_FALSE(recorder(managed()).recordMachineOccupiedExit(occupied("held by <other>")));
  EXPECT_EQ(record(),
            "{\n"
            "  \"code\": \"worker_machine_occupied\",\n"
            "  \"detail\": \"held by \\u003cother\\u003e\",\n"
            "  \"exit_code\": 78,\n"
            "  \"manager_instance_id\": \"mgr-1\",\n"
            "  \"operation\": \"worker machine occupancy\",\n"
            "  \"pid\": 4242,\n"
            "  \"pid_start_time\": \"ps:Mon Jan 5 10:00:00 2026\",\n"
            "  \"recorded_at\": 1767225600.2499998,\n"
            "  \"runtime_id\": \"go-worker-100-1\",\n"
            "  \"schema_version\": 1,\n"
            "  \"status_code\": 409,\n"
            "  \"worker_id\": \"wrk_registered\"\n"
            "}\n");
}

TEST_F(ExitRecordsTest, AdmissionRecordBytes) {
  workerhttp::WorkerAdmissionRejected rejected = rejection();
  // Both worker_id and target_worker_id come from the rejection's workerID, not
  // RegisteredWorkerID. target_runtime_id repeats runtime_id, and account, limit, URL hash,
  // attempt, handoff, device binding and role are added.
  ASSERT_FALSE(recorder(managed()).recordWorkerAdmissionExit(&rejected));
  EXPECT_EQ(record(),
            "{\n"
            "  \"account_uid\": \"acct-7\",\n"
            "  \"attempt_id\": \"attempt-3\",\n"
            "  \"backend_url_hash\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "  \"code\": \"worker_connection_limit\",\n"
                "  \"device_binding_hash\": \"d1\",\n"
                "  \"exit_code\": 78,\n"
                "  \"handoff_id\": \"handoff-9\",\n"
                "  \"limit\": 2,\n"
                "  \"manager_instance_id\": \"mgr-1\",\n"
                "  \"operation\": \"worker account admission\",\n"
                "  \"pid\": 4242,\n"
                "  \"pid_start_time\": \"ps:Mon Jan 5 10:00:00 2026\",\n"
                "  \"recorded_at\": 1767225600.2499998,\n"
                "  \"role\": \"candidate\",\n"
                "  \"runtime_id\": \"go-worker-100-1\",\n"
                "  \"schema_version\": 1,\n"
                "  \"target_runtime_id\": \"go-worker-100-1\",\n"
                "  \"target_worker_id\": \"wrk_backend\",\n"
                "  \"worker_id\": \"wrk_backend\"\n"
                "}\n");
}

TEST_F(ExitRecordsTest, TargetWorkerIDComesTrimmedFromTheManagerWhenSet) {
  workerhttp::WorkerAdmissionRejected rejected = rejection();
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {{"  wrk_target \n", "wrk_target"}, {" \t ", "wrk_backend"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    cmd::exitRecordEnvironment environment = managed();
    environment.WorkerTargetID = c.target;
    ASSERT_FALSE(recorder(environment).recordWorkerAdmissionExit(&rejected));
    auto written = nlohmann::json::parse(record());
    EXPECT_EQ(written["target_worker_id"], c.want);
    EXPECT_EQ(written["worker_id"], "wrk_backend");
  }
}

TEST_F(ExitRecordsTest, OccupancyDetailIsCutTo500BytesOfWholeCharacters) {
  struct Case {
    const char* name;
    std::string detail;
    std::string want;
  } cases[] = {
      {"Short", std::string(500, 'x'), std::string(500, 'x')},
      {"Long", std::string(600, 'x'), std::string(500, 'x')},
      // "é" is two bytes; the 500th byte is the first half of the 250th one.
      {"CutInsideACharacter",
       [] {
         std::string text = "x";
         for (int i = 0; i < 300; ++i) text += "\xc3\xa9";
         return text;
       }(),
       [] {
         // The source is 1 + 300 × 2 = 601 bytes. Keeping 1 + 249 × 2 = 499 bytes drops the lone
         // first half at byte 500 instead of writing a broken character.
         std::string text = "x";
         for (int i = 0; i < 249; ++i) text += "\xc3\xa9";
         return text;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(recorder(managed()).recordMachineOccupiedExit(occupied(c.detail)));
    EXPECT_EQ(nlohmann::json::parse(record())["detail"], c.want);
  }
}

TEST_F(ExitRecordsTest, FenceDetailsReplaceBaseFields) {
  // Fence details are laid over the base fields, so "pid" 1 replaces 4242 and an unknown key such
  // as "extra" is added.
  ASSERT_FALSE(recorder(managed()).recordWorkerFenceExit({{"pid", 1}, {"extra", "x"}}));
  auto written = nlohmann::json::parse(record());
  EXPECT_EQ(written["pid"], 1);
  EXPECT_EQ(written["extra"], "x");
}

TEST_F(ExitRecordsTest, NoRecordWithoutStateDirectoryOrRuntimeID) {
  workerhttp::WorkerAdmissionRejected rejected = rejection();
  // Pass 0 clears StateDir and pass 1 clears RuntimeID. Either way, each of the three record
  // methods returns no error and writes no file.
  for (int blank = 0; blank < 2; ++blank) {
    cmd::exitRecordEnvironment environment = managed();
    (blank == 0 ? environment.StateDir : environment.RuntimeID).clear();
    cmd::exitRecorder records = recorder(environment);
    EXPECT_FALSE(records.recordAuthenticationExit());
    EXPECT_FALSE(records.recordMachineOccupiedExit(occupied("x")));
    EXPECT_FALSE(records.recordWorkerAdmissionExit(&rejected));
  }
  EXPECT_TRUE(testsupport::DirEntries(dir_.path()).empty());
}

TEST_F(ExitRecordsTest, NoAdmissionRecordWithoutARejection) {
  // A null rejection is no error and writes no file.
  EXPECT_FALSE(recorder(managed()).recordWorkerAdmissionExit(nullptr));
  EXPECT_TRUE(testsupport::DirEntries(dir_.path()).empty());
}

TEST_F(ExitRecordsTest, AStartTimeFailureWritesNothing) {
  // The start time is looked up before anything is written, so the lookup's error comes back
  // unchanged and no file, not even a partial one, appears.
  cmd::exitRecorder records(
      managed(), {.PID = kExitedPID,
                  .StartTime = [](const base::Context&, int) -> base::Result<std::string> {
                    return base::Fail(base::New("ps failed"));
                  },
                  .Clock = &clock_});
  EXPECT_EQ(records.recordAuthenticationExit().message(), "ps failed");
  EXPECT_TRUE(testsupport::DirEntries(dir_.path()).empty());
}

TEST_F(ExitRecordsTest, TheRealProcessGivesItsOwnIDAndStartTime) {
  // With an empty process description, the file is named after getpid(), and its start time comes
  // from a real lookup prefixed "ps:".
  cmd::exitRecorder records(managed(), {});
  ASSERT_FALSE(records.recordAuthenticationExit());
  std::string name = "worker-fence-" + std::to_string(::getpid()) + ".json";
  auto text = testsupport::ReadFileText(dir_.path() / name);
  ASSERT_TRUE(text);
  auto written = nlohmann::json::parse(*text);
  EXPECT_EQ(written["pid"], ::getpid());
  EXPECT_EQ(written["pid_start_time"].get<std::string>().rfind("ps:", 0), 0u);
}

}  // namespace
