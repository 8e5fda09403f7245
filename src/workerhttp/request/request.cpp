#include "workerhttp/request/request.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/errors.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "workerhttp/request/admission.h"
#include "workerhttp/request/error_envelope.h"
#include "workerhttp/request/errors.h"

namespace workerhttp {
namespace {

constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();

// Connections kept open between requests. Sessions send their events at once, each on
// a connection of its own; kept for their next sends, sixteen sessions reuse theirs
// instead of connecting (and, over TLS, shaking hands) again for every batch.
constexpr std::size_t kRequestsAtOnce = 16;

// Ends the reading of a JSON reply once its limit is reached; what was read is then
// decoded, so a value cut by the limit fails as truncated JSON.
const base::Error errJSONLimitReached = base::Sentinel("JSON reply limit reached");

bool isSuccess(int status) { return status >= 200 && status <= 299; }

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool isWorkerPath(std::string_view path) { return startsWith(path, "/worker/"); }

std::string requestURL(const base::URL& base, const BackendCall& call) {
  base::URL url = base::JoinURLPath(base, call.Path);
  if (call.Query) url.Query = base::EncodeQuery(*call.Query);
  return url.String();
}

base::http::HeaderList requestHeaders(const std::string& token, std::string_view capability,
                                      std::string_view credential, bool hasBody) {
  base::http::HeaderList headers = {{"Authorization", "Bearer " + token}};
  if (!capability.empty())
    headers.push_back({"X-Quorbel-Runtime-Capability", std::string(capability)});
  if (!credential.empty())
    headers.push_back({"X-Quorbel-Worker-Credential", std::string(credential)});
  headers.push_back({"Accept", "application/json"});
  if (hasBody) headers.push_back({"Content-Type", "application/json"});
  return headers;
}

// Points the request's 2xx body at the reply target. A JSON body collects into
// *collected.
void routeReplyBody(base::http::Request& request, const ReplyTarget& target, std::int64_t jsonLimit,
                    std::string* collected) {
  if (const auto* raw = std::get_if<rawResponse>(&target)) {
    request.Sink = raw->writer;
    request.ReplyLimit = raw->limit;
    return;
  }
  request.ReplyLimit = kUnlimited;
  if (std::holds_alternative<std::monostate>(target)) {
    request.Sink = [](std::string_view) { return base::Error(); };
    return;
  }
  auto limit = static_cast<std::size_t>(jsonLimit);
  request.Sink = [collected, limit](std::string_view chunk) -> base::Error {
    std::size_t room = limit - collected->size();
    collected->append(chunk.substr(0, room));
    if (chunk.size() > room) return errJSONLimitReached;
    return nullptr;
  };
}

base::Error decodeReply(const BackendCall& call, const JSONReply& decode, std::string_view body) {
  base::Result<nlohmann::json> value =
      base::json::Parse(body, base::json::ParseOptions{.AllowTrailingData = true});
  base::Error err = value ? decode(*value) : value.error();
  if (err) return base::Errorf("decode %s %s: %w", call.Method, call.Path, err);
  return nullptr;
}

// The end of a 2xx exchange whose body was read in full (or up to the JSON limit).
base::Error takeReply(const BackendCall& call, int status, std::string_view collected) {
  const auto* decode = std::get_if<JSONReply>(&call.Reply);
  if (decode == nullptr || status == 204) return nullptr;
  return decodeReply(call, *decode, collected);
}

// A failure while a 2xx body was read: the target's own failure, or none when the
// body was only to be dropped.
base::Error bodyReadFailure(const BackendCall& call, const base::Error& err) {
  if (std::holds_alternative<rawResponse>(call.Reply))
    return base::Errorf("read %s %s: %w", call.Method, call.Path, err);
  if (std::holds_alternative<JSONReply>(call.Reply))
    return base::Errorf("decode %s %s: %w", call.Method, call.Path, err);
  // The status already says the backend took the request; the rest of its body is
  // of no interest.
  return nullptr;
}

bool locksAccount(const backendResponseError& fields) {
  if (fields.Status == 401) return true;
  return fields.Status == 403 &&
         (fields.Detail == "access is restricted" || fields.Detail == "email not verified");
}

bool rejectsCredential(const backendResponseError& fields) {
  if (fields.Status != 403 || !isWorkerPath(fields.Path)) return false;
  return fields.Path == "/worker/poll" || fields.Path == "/worker/register" ||
         fields.Code == "worker_credential_rejected" ||
         fields.Detail == "worker polling credential required" ||
         fields.Detail == "worker reporting credential required";
}

}  // namespace

BodyWriter JSONBody(nlohmann::json value) {
  return [value = std::move(value)](base::json::Writer& writer) {
    writer.Value(value);
    return base::Error();
  };
}

JSONReply DecodeInto(nlohmann::json* out) {
  return [out](const nlohmann::json& value) {
    *out = value;
    return base::Error();
  };
}

RequestCore::RequestCore(base::URL base, std::string runtimeCapability, RequestState& state,
                         RequestOptions options)
    : base_(std::move(base)),
      runtimeCapability_(std::move(runtimeCapability)),
      state_(state),
      options_(options),
      backendURLHash_(normalizedBackendURLHash(base_)),
      http_(std::make_unique<base::http::Client>(
          base::http::Client::Options{.MaxIdleHandles = kRequestsAtOnce})) {}

RequestCore::~RequestCore() = default;

base::Error RequestCore::request(const base::Context& ctx, const BackendCall& call) const {
  return requestWithCredential(ctx, call, state_.PollingCredential());
}

base::Error RequestCore::requestWithCredential(const base::Context& ctx, const BackendCall& call,
                                               std::string_view credential) const {
  std::string body;
  if (call.Body) {
    base::json::Writer writer;
    if (base::Error err = call.Body(writer))
      return base::Errorf("encode %s %s: %w", call.Method, call.Path, err);
    body = writer.Take();
  }
  RequestState::Authentication auth = state_.ReadAuthentication();
  if (auth.Rejection && isWorkerPath(call.Path) && call.Path != "/worker/register")
    return auth.Rejection;

  base::http::Request request;
  request.Method = std::string(call.Method);
  request.URL = requestURL(base_, call);
  request.Headers = requestHeaders(auth.Token, runtimeCapability_, credential, bool(call.Body));
  request.Body = body;
  request.ErrorBodyLimit = options_.ErrorBodyLimit;
  // The request carries the account token, the runtime capability and the polling
  // credential: none of them may reach another server or leave TLS.
  request.MaxRedirects = options_.MaxRedirects;
  request.Redirects = base::http::RedirectPolicy::SameOrigin;
  std::string collected;
  routeReplyBody(request, call.Reply, options_.JSONReplyLimit, &collected);

  base::Context limited = ctx;
  base::ScopedCancel cancel;
  if (options_.Timeout.count() > 0)
    std::tie(limited, cancel) = base::Scoped(base::WithTimeout(ctx, options_.Timeout));
  base::Result<base::http::Response> reply = http_->Do(limited, request);
  if (reply && isSuccess(reply->Status)) return takeReply(call, reply->Status, collected);
  if (reply) return replyFailure(call, body, credential, auth.Token, *reply);

  const auto* cut = base::As<base::http::BodyReadError>(reply.error());
  if (cut == nullptr) return base::Errorf("%s %s: %w", call.Method, call.Path, reply.error());
  if (!isSuccess(cut->Status)) {
    // The status arrived but its body broke off: what the status and the bytes that
    // did arrive say still counts.
    base::http::Response partial;
    partial.Status = cut->Status;
    partial.Body = cut->Body;
    return replyFailure(call, body, credential, auth.Token, partial);
  }
  if (base::Is(reply.error(), errJSONLimitReached)) return takeReply(call, cut->Status, collected);
  return bodyReadFailure(call, reply.error());
}

base::Error RequestCore::replyFailure(const BackendCall& call, std::string_view body,
                                      std::string_view credential, const std::string& token,
                                      const base::http::Response& reply) const {
  std::optional<workerAdmissionErrorEnvelope> envelope = DecodeErrorEnvelope(reply.Body);
  backendResponseError fields = ResponseErrorFields(call.Method, call.Path, reply.Status,
                                                    reply.Body, envelope ? &*envelope : nullptr);
  if (locksAccount(fields)) state_.LockAccountAuthentication(token);
  bool credentialRejected = rejectsCredential(fields);
  bool machineOccupied = call.Path == "/worker/register" && fields.Status == 409 &&
                         fields.Code == "worker_machine_occupied";
  base::Error failure = NewBackendResponseError(std::move(fields));
  if (envelope) {
    AdmissionRequest admission{
        .method = call.Method,
        .path = call.Path,
        .status = reply.Status,
        .query = &call.Query,
        .body = body,
        .backendURLHash = backendURLHash_,
        .currentWorkerID = [this] { return state_.WorkerID(); },
    };
    if (std::optional<WorkerAdmissionRejected> rejection =
            workerAdmissionRejection(admission, *envelope))
      return base::Error(std::make_shared<WorkerAdmissionRejected>(std::move(*rejection)));
    if (machineOccupied) return base::Error(std::make_shared<WorkerMachineOccupied>(failure));
  }
  if (credentialRejected) state_.RecordCredentialRejection(std::string(credential), failure);
  return failure;
}

}  // namespace workerhttp
