// The typed failures of backend replies: one reply's failure (backendResponseError),
// a refused worker connection and a machine occupied by another worker; and the
// test for a lost authentication that the entry point applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "workercore/worker_admission_rejection.h"

namespace workerhttp {

// The failure of one backend reply, built from its status and error envelope (or,
// in two cases, locally without a reply). Found with base::As<backendResponseError>.
struct backendResponseError final : base::ErrorDetail {
  std::string Method;                       // "POST"
  std::string Path;                         // As the caller gave it, without base path or query.
  int Status = 0;                           // HTTP status.
  std::string Code;                         // The envelope's "code", trimmed.
  std::string Detail;                       // "detail", else "error", else the body text; trimmed.
  std::optional<std::int64_t> LogEpoch{};   // The envelope's "log_epoch".
  std::optional<std::int64_t> LatestSeq{};  // The envelope's "latest_seq".
  std::string SessionOwner;                 // The envelope's "session_owner", trimmed.

  // "%s %s: backend returned %d: %s" with Method, Path, Status and Detail trimmed.
  std::string message() const override;
};

// The fields as a failure value.
base::Error NewBackendResponseError(backendResponseError fields);

// Registration refused locally while account authentication is locked: POST
// /worker/register, 401 "worker_authentication_failed".
base::Error RegistrationAuthenticationLockedError();
// The polling credential's own expiry time has passed: 403 "worker_credential_expired"
// with empty method and path.
base::Error CredentialExpiredError();

// The backend refused this worker's connection (409 with a limit of 2). The runtime
// recognises it through workercore::workerAdmissionRejection.
class WorkerAdmissionRejected final : public workercore::workerAdmissionRejection {
 public:
  std::string code;  // "worker_connection_limit" or "worker_connection_replaced".
  std::string uid;
  std::string workerID;
  std::int64_t limit = 0;
  std::string backendURLHash;  // 64 lower-case hexadecimal digits.
  std::string method;
  std::string path;

  // "<method> <path>: worker connection rejected (<code>)".
  std::string message() const override;
  std::string WorkerAdmissionBackendURLHash() const { return backendURLHash; }
  std::string WorkerAdmissionCode() const override { return code; }
  std::string WorkerAdmissionID() const override { return workerID; }
  std::int64_t WorkerAdmissionLimit() const override { return limit; }
  std::string WorkerAdmissionUID() const override { return uid; }
};

// Registration was refused because another worker occupies this machine. Wraps the
// reply's backendResponseError.
class WorkerMachineOccupied final : public base::ErrorDetail {
 public:
  explicit WorkerMachineOccupied(base::Error response) : response_(std::move(response)) {}

  // "<method> <path>: worker machine occupied: <detail>"; "worker machine occupied"
  // without a response.
  std::string message() const override;
  // The response; empty without one.
  std::vector<base::Error> Unwrap() const override;
  // The response's Detail; empty without one.
  std::string Detail() const;

 private:
  const backendResponseError* fields() const;
  base::Error response_;  // Holds a backendResponseError, or is null.
};

// True when the chain holds a backendResponseError with Status 401 or 403.
bool IsAuthenticationFailure(const base::Error& err);

}  // namespace workerhttp
