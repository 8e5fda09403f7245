/*
 * Maps the failure that ends the process to its exit code. For the three fenced kinds it also
 * writes the exit record, and the recorder is used only on those paths.
 */
#include "cmd/quorbel-worker-next/exits/exit_code.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/system/log.h"
#include "cmd/quorbel-worker-next/config/usage_error.h"
#include "cmd/quorbel-worker-next/exits/exit_records.h"
#include "workerapp/errors.h"
#include "workerhttp/request/errors.h"

namespace cmd {
namespace {

// Reads as its cause; only exitCodeFor looks for it.
class unfencedFailure final : public base::ErrorDetail {
 public:
  explicit unfencedFailure(base::Error cause) : cause_(std::move(cause)) {}
  std::string message() const override { return cause_.message(); }
  // Unwrap exposes the cause, so a usageError inside is still found and gives 2.
  std::vector<base::Error> Unwrap() const override { return {cause_}; }

 private:
  base::Error cause_;
};

// The exit record's failure never changes the exit code; it is only reported.
int fenced(base::Error recordFailure, const char* what) {
  // A failed record write is logged, and the exit code stays 78.
  if (recordFailure)
    base::LogPlain("quorbel-worker: record %s exit: %s", what, recordFailure.message());
  return kExitFenced;
}

}  // namespace

base::Error withoutFence(base::Error failure) {
  if (!failure) return nullptr;
  return base::Error(std::make_shared<unfencedFailure>(std::move(failure)));
}

int exitCodeFor(const base::Error& failure, const exitRecorder& recorder) {
  if (!failure) return kExitSuccess;
  base::LogPlain("quorbel-worker: %s", failure.message());
  // The order of the checks matters. Usage comes first, so a usage error wrapped by withoutFence
  // still gives 2. The withoutFence mark comes next, so an authentication failure inside it is not
  // fenced.
  if (base::As<usageError>(failure) != nullptr) return kExitUsage;
  if (base::As<unfencedFailure>(failure) != nullptr) return kExitFailure;
  if (base::Is(failure, workerapp::ErrWorkerAuthenticationFailed) ||
      workerhttp::IsAuthenticationFailure(failure))
    return fenced(recorder.recordAuthenticationExit(), "authentication");
  if (const auto* rejection = base::As<workerhttp::WorkerAdmissionRejected>(failure))
    return fenced(recorder.recordWorkerAdmissionExit(rejection), "account admission");
  if (const auto* occupied = base::As<workerhttp::WorkerMachineOccupied>(failure))
    return fenced(recorder.recordMachineOccupiedExit(*occupied), "machine occupancy");
  return kExitFailure;
}

}  // namespace cmd
