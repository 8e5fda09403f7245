// The facts of a refused worker connection, found anywhere in a failure's chain with
// base::As<workercore::workerAdmissionRejection>(err). The backend client's typed
// failure implements it; the runtime ends its run when it sees one.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace workercore {

class workerAdmissionRejection : public base::ErrorDetail {
 public:
  // "worker_connection_limit" or "worker_connection_replaced".
  virtual std::string WorkerAdmissionCode() const = 0;
  // The worker id of the refusal.
  virtual std::string WorkerAdmissionID() const = 0;
  virtual std::int64_t WorkerAdmissionLimit() const = 0;
  // The account uid of the refusal.
  virtual std::string WorkerAdmissionUID() const = 0;
};

}  // namespace workercore
