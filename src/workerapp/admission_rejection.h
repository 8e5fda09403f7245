// Recognising the backend's refusal of this worker's connection, which ends the run.
#pragma once

#include "base/error.h"

namespace workerapp {

// True when the failure wraps a worker admission rejection with a UID and a worker
// id, a limit of exactly 2 and the code "worker_connection_limit" or
// "worker_connection_replaced".
bool isWorkerAdmissionRejection(const base::Error& err);

}  // namespace workerapp
