/*
 * Checks how exitCodeFor turns a failure into an exit code and when it writes a worker-fence
 * record through an exitRecorder. A usage error anywhere in the chain gives 2, even when it is
 * joined with the authentication sentinel. Authentication failures (the sentinel, 401, 403),
 * admission rejections and machine occupancy give 78, with a record carrying the matching code. A
 * withoutFence wrapper turns the 78 cases into plain failures exiting 1, and other failures also
 * give 1. The failure is logged first as one "quorbel-worker: <message>" line, and a second line
 * follows only when the record cannot be written.
 */
#include "cmd/quorbel-worker-next/exits/exit_code.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/context.h"
#include "base/sprintf.h"
#include "cmd/quorbel-worker-next/config/usage_error.h"
#include "cmd/quorbel-worker-next/exits/exit_records.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "workerapp/errors.h"
#include "workerhttp/request/errors.h"

namespace {

// The recorder reports this PID, so any record lands in worker-fence-4242.json, the only file
// recordCode reads.
constexpr int kPID = 4242;
const char* const kRecordName = "worker-fence-4242.json";

// A backend error for POST /worker/register. Status 401 or 403 counts as an authentication
// failure, while a bare 409 is an ordinary failure.
base::Error response(int status) {
  workerhttp::backendResponseError fields;
  fields.Method = "POST";
  fields.Path = "/worker/register";
  fields.Status = status;
  fields.Detail = "refused";
  return workerhttp::NewBackendResponseError(fields);
}

base::Error admissionRejected() {
  auto rejected = std::make_shared<workerhttp::WorkerAdmissionRejected>();
  rejected->code = "worker_connection_replaced";
  rejected->workerID = "wrk_1";
  rejected->method = "GET";
  rejected->path = "/worker/poll";
  return base::Error(rejected);
}

// A 409 wrapped as machine occupancy, which exits 78 where the bare 409 exits 1.
base::Error machineOccupied() {
  return base::Error(std::make_shared<workerhttp::WorkerMachineOccupied>(response(409)));
}

class ExitCodeTest : public testing::Test {
 protected:
  // StartTime is stubbed, so no real process is looked up. A recorder built with an empty stateDir
  // or runtimeID writes no record.
  cmd::exitRecorder recorder(std::string stateDir, std::string runtimeID = "rt-1") const {
    return cmd::exitRecorder(
        {.StateDir = std::move(stateDir), .RuntimeID = std::move(runtimeID)},
        {.PID = kPID, .StartTime = [](const base::Context&, int) -> base::Result<std::string> {
           return std::string("ps:Mon Jan 5 10:00:00 2026");
         }});
  }
  // nullopt means no record was written; otherwise the record's "code". Malformed text makes parse
  // throw, failing the test.
  std::optional<std::string> recordCode() const {
    auto text = testsupport::ReadFileText(dir_.path() / kRecordName);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text)["code"].get<std::string>();
  }

  testsupport::TempDir dir_;
  testsupport::LogCapture logs_;
};

TEST_F(ExitCodeTest, Table) {
  struct Case {
    const char* name;
    base::Error failure;
    int want;
    std::optional<std::string> wantRecord;
  } cases[] = {
      {"UsageWrappedWithTheAuthenticationSentinel",
       base::Join(cmd::NewUsageError("mcp-serve takes no arguments"),
                  workerapp::ErrWorkerAuthenticationFailed),
       2, std::nullopt},
      {"UsageDeepInAChain", base::Wrap(base::Wrap(cmd::NewUsageError("bad request"), "a"), "b"), 2,
       std::nullopt},
      {"ManagedTokenMissing",
       base::Errorf("%w: managed account authorization is missing",
                    workerapp::ErrWorkerAuthenticationFailed),
       78, "worker_authentication_failed"},
      {"Forbidden", base::Wrap(response(403), "register"), 78, "worker_authentication_failed"},
      {"Unauthorized", response(401), 78, "worker_authentication_failed"},
      {"AdmissionRejected", base::Wrap(admissionRejected(), "poll"), 78,
       "worker_connection_replaced"},
      {"MachineOccupied", base::Wrap(machineOccupied(), "register"), 78, "worker_machine_occupied"},
      {"PlainConflict", response(409), 1, std::nullopt},
      {"UnfencedForbidden", cmd::withoutFence(base::Wrap(response(403), "reconcile")), 1,
       std::nullopt},
      {"UnfencedAuthenticationSentinel",
       cmd::withoutFence(base::Wrap(workerapp::ErrWorkerAuthenticationFailed, "reconcile")), 1,
       std::nullopt},
      {"UnfencedUsage", cmd::withoutFence(cmd::NewUsageError("invalid request")), 2, std::nullopt},
      {"Cancelled", base::ErrCanceled, 1, std::nullopt},
      {"UsageTextIsNotAUsageError",
       base::New("usage: quorbel-worker {run|mcp-serve|codex-baseline|reconcile-update-journal|"
                 "version}"),
       1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is removed first, so recordCode sees only what this case wrote.
    std::filesystem::remove(dir_.path() / kRecordName);
    EXPECT_EQ(cmd::exitCodeFor(c.failure, recorder(dir_.path().string())), c.want);
    EXPECT_EQ(recordCode(), c.wantRecord);
  }
}

TEST_F(ExitCodeTest, TheFailureIsPrintedAsAPlainLineFirst) {
  // Even with no state directory, the failure is logged as exactly one line: "quorbel-worker: "
  // and the message.
  EXPECT_EQ(cmd::exitCodeFor(base::ErrCanceled, recorder("")), 1);
  EXPECT_EQ(logs_.Lines(), std::vector<std::string>{"quorbel-worker: context canceled\n"});
}

TEST_F(ExitCodeTest, AnUnfencedFailureReadsAsItsCause) {
  // withoutFence passes a null error through, so success stays success.
  EXPECT_EQ(cmd::withoutFence(nullptr), nullptr);
  base::Error cause = response(401);
  // An unfenced 401 exits 1 and writes no record, and its log line is the cause's own message,
  // with nothing added by the wrapper.
  EXPECT_EQ(cmd::exitCodeFor(cmd::withoutFence(cause), recorder(dir_.path().string())), 1);
  EXPECT_EQ(logs_.Lines(), std::vector<std::string>{"quorbel-worker: " + cause.message() + "\n"});
  EXPECT_TRUE(testsupport::DirEntries(dir_.path()).empty());
}

TEST_F(ExitCodeTest, NoFailureExitsZeroSilently) {
  EXPECT_EQ(cmd::exitCodeFor(nullptr, recorder(dir_.path().string())), 0);
  EXPECT_TRUE(logs_.Lines().empty());
  EXPECT_TRUE(testsupport::DirEntries(dir_.path()).empty());
}

TEST_F(ExitCodeTest, WithoutARuntimeIDThereIsNoRecordAndNoExtraLine) {
  // A 403 without a runtime ID still exits 78 but writes no record, and no second log line reports
  // that absence.
  EXPECT_EQ(cmd::exitCodeFor(response(403), recorder(dir_.path().string(), "")), 78);
  EXPECT_TRUE(testsupport::DirEntries(dir_.path()).empty());
  EXPECT_EQ(logs_.Lines().size(), 1u);
}

TEST_F(ExitCodeTest, AFailedRecordWriteIsReportedAndStillExits78) {
  // A state "directory" that is a file: every record write fails.
  std::string notAFolder = (dir_.path() / "file").string();
  testsupport::WriteFileText(notAFolder, "x");
  struct Case {
    base::Error failure;
    const char* line;
  } cases[] = {
      {response(401), "quorbel-worker: record authentication exit: "},
      {admissionRejected(), "quorbel-worker: record account admission exit: "},
      {machineOccupied(), "quorbel-worker: record machine occupancy exit: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Counting earlier lines lets each case check exactly its two new lines: the failure, then a
    // "record ... exit: " line for the failed write. The exit code stays 78.
    std::size_t before = logs_.Lines().size();
    EXPECT_EQ(cmd::exitCodeFor(c.failure, recorder(notAFolder)), 78);
    std::vector<std::string> lines = logs_.Lines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], "quorbel-worker: " + c.failure.message() + "\n");
    EXPECT_EQ(lines[before + 1].rfind(c.line, 0), 0u) << lines[before + 1];
  }
}

}  // namespace
