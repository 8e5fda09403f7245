/*
 * Implements the backend failure types and their messages. Each failure is an ErrorDetail held by
 * a shared_ptr inside a base::Error and found again with base::As. WorkerMachineOccupied keeps the
 * reply's base::Error and reads every field through it, falling back to fixed or empty text when
 * it holds no backendResponseError.
 */
#include "workerhttp/request/errors.h"

#include <memory>
#include <utility>

#include "base/sprintf.h"
#include "base/text/strings.h"

namespace workerhttp {

std::string backendResponseError::message() const {
  return base::Sprintf("%s %s: backend returned %d: %s", base::TrimSpace(Method),
                       base::TrimSpace(Path), Status, base::TrimSpace(Detail));
}

// The fields are moved into a shared detail, so the returned base::Error owns them and base::As
// can find them later.
base::Error NewBackendResponseError(backendResponseError fields) {
  return base::Error(std::make_shared<backendResponseError>(std::move(fields)));
}

base::Error RegistrationAuthenticationLockedError() {
  backendResponseError fields;
  fields.Method = "POST";
  fields.Path = "/worker/register";
  fields.Status = 401;
  fields.Code = "worker_authentication_failed";
  fields.Detail = "account authentication failed; log in and restart the worker";
  return NewBackendResponseError(std::move(fields));
}

// Method and Path stay empty, so message() gives " : backend returned 403: worker polling
// credential expired". IsAuthenticationFailure counts it as an authentication failure.
base::Error CredentialExpiredError() {
  backendResponseError fields;
  fields.Status = 403;
  fields.Code = "worker_credential_expired";
  fields.Detail = "worker polling credential expired";
  return NewBackendResponseError(std::move(fields));
}

std::string WorkerAdmissionRejected::message() const {
  return method + " " + path + ": worker connection rejected (" + code + ")";
}

// This is null whenever response_ holds no backendResponseError, and message() and Detail() fall
// back on that case.
const backendResponseError* WorkerMachineOccupied::fields() const {
  return base::As<backendResponseError>(response_);
}

std::string WorkerMachineOccupied::message() const {
  const backendResponseError* response = fields();
  if (response == nullptr) return "worker machine occupied";
  return response->Method + " " + response->Path + ": worker machine occupied: " + response->Detail;
}

std::vector<base::Error> WorkerMachineOccupied::Unwrap() const {
  // A null response gives an empty chain, so no null error is handed on to callers that walk the
  // chain.
  if (!response_) return {};
  return {response_};
}

std::string WorkerMachineOccupied::Detail() const {
  const backendResponseError* response = fields();
  return response == nullptr ? std::string() : response->Detail;
}

// RegistrationAuthenticationLockedError (401) and CredentialExpiredError (403) both match; a 409
// machine-occupied reply does not.
bool IsAuthenticationFailure(const base::Error& err) {
  const auto* response = base::As<backendResponseError>(err);
  return response != nullptr && (response->Status == 401 || response->Status == 403);
}

}  // namespace workerhttp
