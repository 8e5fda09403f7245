// Recognising a refused worker connection: the worker id a request named, the hash
// of the backend URL it went to, and the conditions under which a 409 reply is a
// WorkerAdmissionRejected rather than an ordinary failure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/url.h"
#include "workerhttp/request/error_envelope.h"

namespace workerhttp {

// The worker id a request named in its query or body. nullopt when it cannot be told:
// two "worker_id" query values, a body that is not a JSON object, a "worker_id" member
// that is not a string, or body and query naming different ids. An empty ID means the
// request named none.
std::optional<std::string> requestWorkerID(const std::optional<base::QueryValues>& query,
                                           std::string_view body);

// SHA-256 (64 lower-case hexadecimal digits) of the base URL's normalised form:
// lower-case scheme "://" lower-case host (bracketed when it holds ":"), ":" port
// unless it is absent or the scheme's default, then the escaped path without trailing
// "/". Empty for an absent URL or one with user information, a query, a fragment, or
// no scheme or host.
std::string normalizedBackendURLHash(const std::optional<base::URL>& base);

// What the admission check needs of one failed request.
struct AdmissionRequest {
  std::string_view method{};
  std::string_view path{};
  int status = 0;
  const std::optional<base::QueryValues>* query = nullptr;  // May be null: no query.
  std::string_view body{};                                  // Encoded request body.
  std::string_view backendURLHash{};
  // Reads the client's current worker id under its lock; asked only when the request
  // named none.
  std::function<std::string()> currentWorkerID{};
};

// The rejection when every condition holds (409, limit 2, a connection code, clean
// uid and worker id matching the one the request or client names, a known backend
// URL hash); nullopt otherwise.
std::optional<WorkerAdmissionRejected> workerAdmissionRejection(
    const AdmissionRequest& request, const workerAdmissionErrorEnvelope& envelope);

}  // namespace workerhttp
