/*
 * Looks through an error's wrapping for a worker admission rejection and accepts only one shape:
 * both ids present, a limit of exactly 2 and one of two codes.
 */
#include "workerapp/admission_rejection.h"

#include <string>

#include "workercore/worker_admission_rejection.h"

namespace workerapp {

bool isWorkerAdmissionRejection(const base::Error& err) {
  const auto* rejection = base::As<workercore::workerAdmissionRejection>(err);
  if (rejection == nullptr) return false;
  if (rejection->WorkerAdmissionUID().empty() || rejection->WorkerAdmissionID().empty())
    return false;
  // Any other limit is refused, even when the code matches.
  if (rejection->WorkerAdmissionLimit() != 2) return false;
  std::string code = rejection->WorkerAdmissionCode();
  return code == "worker_connection_limit" || code == "worker_connection_replaced";
}

}  // namespace workerapp
