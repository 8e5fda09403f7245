/*
 * Decides whether a failed request's 409 reply is a worker admission refusal. requestWorkerID
 * reconciles the worker id named in the query and the JSON body, and normalizedBackendURLHash
 * fingerprints the backend base URL. workerAdmissionRejection checks the decoded error envelope
 * against the request's id, or the client's current id, and against a known backend URL hash. It
 * returns a WorkerAdmissionRejected only when every check agrees and nullopt on any doubt.
 */
#include "workerhttp/request/admission.h"

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/system/hash.h"
#include "base/text/strings.h"

namespace workerhttp {
namespace {

// A non-empty text without surrounding white space.
bool isCleanID(std::string_view id) { return !id.empty() && base::TrimSpace(id) == id; }

bool isDefaultPort(std::string_view scheme, std::string_view port) {
  return port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
}

// The query's worker id: "" for none, nullopt when it names several.
std::optional<std::string> queryWorkerID(const std::optional<base::QueryValues>& query) {
  if (!query) return std::string();
  auto found = query->find("worker_id");
  if (found == query->end() || found->second.empty()) return std::string();
  // Two or more values make the id undecidable, while a present key with no values counts as none.
  if (found->second.size() > 1) return std::nullopt;
  return std::string(base::TrimSpace(found->second.front()));
}

}  // namespace

std::optional<std::string> requestWorkerID(const std::optional<base::QueryValues>& query,
                                           std::string_view body) {
  std::optional<std::string> fromQuery = queryWorkerID(query);
  if (!fromQuery) return std::nullopt;
  // With no body, the query's id, possibly empty, stands.
  if (body.empty()) return fromQuery;
  base::Result<nlohmann::json> value = base::json::Parse(body);
  // A body that fails to parse or is not an object makes the id undecidable, even when the query
  // named one.
  if (!value || !value->is_object()) return std::nullopt;
  auto member = value->find("worker_id");
  if (member == value->end()) return fromQuery;
  if (!member->is_string()) return std::nullopt;
  std::string fromBody(base::TrimSpace(member->get_ref<const std::string&>()));
  // A blank body id defers to the query; query "a" with body " a " gives "a" after trimming, while
  // query "a" with body "b" gives nullopt.
  if (fromBody.empty()) return fromQuery;
  if (!fromQuery->empty() && *fromQuery != fromBody) return std::nullopt;
  return fromBody;
}

std::string normalizedBackendURLHash(const std::optional<base::URL>& base) {
  // Any of user info, a query or a fragment makes the hash empty rather than dropping the part.
  if (!base || base->UserInfo || !base->Query.empty() || !base->Fragment.empty()) return {};
  std::string scheme = base::LowerASCII(base->Scheme);
  std::string host = base->Host;
  // Brackets are stripped and re-added only when the host holds ':', so "[::1]" and "::1" both
  // become "[::1]".
  std::erase(host, '[');
  std::erase(host, ']');
  host = base::LowerASCII(host);
  if (scheme.empty() || host.empty()) return {};
  std::string authority = host.find(':') == std::string::npos ? host : "[" + host + "]";
  if (!isDefaultPort(scheme, base->Port)) authority += ":" + base->Port;
  std::string path = base->Path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return base::SHA256Hex(scheme + "://" + authority + path);
}

std::optional<WorkerAdmissionRejected> workerAdmissionRejection(
    const AdmissionRequest& request, const workerAdmissionErrorEnvelope& envelope) {
  // Only a 409 naming a limit of exactly 2 qualifies; any other status or limit stays an ordinary
  // failure.
  if (request.status != 409 || envelope.limit != 2) return std::nullopt;
  std::string code(base::TrimSpace(envelope.code));
  if (code != "worker_connection_limit" && code != "worker_connection_replaced")
    return std::nullopt;
  if (!isCleanID(envelope.account_uid) || !isCleanID(envelope.worker_id)) return std::nullopt;

  // A null query pointer is passed as this empty optional because requestWorkerID takes a
  // reference.
  static const std::optional<base::QueryValues> kNoQuery;
  std::optional<std::string> named =
      requestWorkerID(request.query != nullptr ? *request.query : kNoQuery, request.body);
  if (!named) return std::nullopt;
  if (!named->empty() && *named != envelope.worker_id) return std::nullopt;
  // When the request named no id, the client's current id must match instead; with no current id,
  // only a registration request is still accepted.
  if (named->empty()) {
    std::string current = request.currentWorkerID ? request.currentWorkerID() : std::string();
    bool registering = request.path == "/worker/register";
    if (current.empty() && !registering) return std::nullopt;
    if (!current.empty() && current != envelope.worker_id) return std::nullopt;
  }
  // Without a backend URL hash the rejection cannot be tied to a backend, so nothing is reported.
  if (request.backendURLHash.empty()) return std::nullopt;

  WorkerAdmissionRejected rejection;
  rejection.code = code;
  rejection.uid = envelope.account_uid;
  rejection.workerID = envelope.worker_id;
  rejection.limit = 2;
  rejection.backendURLHash = std::string(request.backendURLHash);
  rejection.method = std::string(request.method);
  rejection.path = std::string(request.path);
  return rejection;
}

}  // namespace workerhttp
