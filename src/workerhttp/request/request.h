// The request routine through which every backend call of the client goes: URL,
// headers, JSON body, JSON or raw reply, and the mapping of failed replies to typed
// failures with their effects on the client's authentication state.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/text/url.h"

namespace base::http {
class Client;
struct Response;
}  // namespace base::http
namespace base::json {
class Writer;
}

namespace workerhttp {

// Writes a request body with the exact-bytes writer. A failure stops the request
// before anything is sent: "encode <method> <path>: <failure>".
using BodyWriter = std::function<base::Error(base::json::Writer& writer)>;
// A body holding one DOM value, object keys in ascending byte order.
BodyWriter JSONBody(nlohmann::json value);

// A record with its own JSON writer.
template <class Record>
concept WritableRecord = requires(const Record& record, base::json::Writer& writer) {
  record.WriteJSON(writer);
};
// A body written by record.WriteJSON; record must outlive the request. A template
// so that every request record is one call, not one wrapper per record type.
template <WritableRecord Record>
BodyWriter RecordBody(const Record& record) {
  return [&record](base::json::Writer& writer) -> base::Error {
    record.WriteJSON(writer);
    return nullptr;
  };
}

// Takes a 2xx reply's JSON value; its failure reads "decode <method> <path>: ...".
using JSONReply = std::function<base::Error(const nlohmann::json& value)>;
// A JSONReply that stores the value in *out (which must outlive the request).
JSONReply DecodeInto(nlohmann::json* out);

// A record read from its JSON value.
template <class Record>
concept ReadableRecord = requires(const nlohmann::json& value) {
  { Record::FromJSON(value) } -> std::same_as<base::Result<Record>>;
};
// A JSONReply that decodes *out with Record::FromJSON (out must outlive the request).
template <ReadableRecord Record>
JSONReply DecodeRecord(Record* out) {
  return [out](const nlohmann::json& value) -> base::Error {
    *out = TRY(Record::FromJSON(value));
    return nullptr;
  };
}

// A 2xx reply streamed into writer instead of decoded; more than limit bytes fail.
struct rawResponse {
  std::function<base::Error(std::string_view chunk)> writer{};
  std::int64_t limit = 0;
};

// Nothing (the body is read and dropped), a JSON value, or a raw stream.
using ReplyTarget = std::variant<std::monostate, JSONReply, rawResponse>;

// One backend call. Path is already escaped (see RoutePath) and starts with "/".
struct BackendCall {
  std::string_view Method{};
  std::string_view Path{};
  // When set (even empty) it replaces the base URL's query; names are sorted.
  std::optional<base::QueryValues> Query{};
  BodyWriter Body{};  // No body when empty.
  ReplyTarget Reply{};
};

struct RequestOptions {
  // The whole exchange, redirects included, within the caller's context; zero or
  // less: no limit beyond the context's.
  std::chrono::milliseconds Timeout = std::chrono::seconds(45);
  int MaxRedirects = 10;
  // A JSON reply is read up to this many bytes; a value cut by it fails to decode.
  std::int64_t JSONReplyLimit = 16 * 1024 * 1024;
  // Bytes kept of a failed reply's body.
  std::int64_t ErrorBodyLimit = 8192;
};

// The client state that the request routine reads and changes. The client
// implements it over its general lock: each call takes that lock briefly, never
// across I/O. Called from any thread that makes a request.
class RequestState {
 public:
  virtual ~RequestState() = default;

  struct Authentication {
    std::string Token;      // The account token.
    base::Error Rejection;  // The recorded credential rejection (a backendResponseError), or null.
  };
  // The account token and the recorded credential rejection, read together.
  virtual Authentication ReadAuthentication() const = 0;
  // The current polling credential; empty when none.
  virtual std::string PollingCredential() const = 0;
  // The worker id of the last registration; empty when none.
  virtual std::string WorkerID() const = 0;

  // A reply showed that the account token `token` no longer authenticates. Locks
  // account authentication unless the client's token has been replaced meanwhile.
  virtual void LockAccountAuthentication(const std::string& token) = 0;
  // A reply rejected the polling credential `credential` with `rejection`. Records
  // it only when that credential is still current and nothing is recorded yet.
  virtual void RecordCredentialRejection(const std::string& credential,
                                         const base::Error& rejection) = 0;
};

// Sends backend calls for one client. The base URL, the runtime capability and the
// HTTP client are fixed at construction; the rest is read from `state`, which must
// outlive this. Every method blocks and may be called from many threads at once.
class RequestCore {
 public:
  // base must be an absolute http or https URL.
  RequestCore(base::URL base, std::string runtimeCapability, RequestState& state,
              RequestOptions options = {});
  RequestCore(const RequestCore&) = delete;
  RequestCore& operator=(const RequestCore&) = delete;
  ~RequestCore();

  // requestWithCredential with the state's current polling credential.
  base::Error request(const base::Context& ctx, const BackendCall& call) const;

  // Sends the call carrying `credential` (none when empty) and handles the reply.
  // Failures: "encode ..." (nothing sent); the recorded credential rejection for a
  // "/worker/" path other than "/worker/register" (nothing sent); "<method> <path>:
  // <cause>" for a transport failure, the time limit or the context's end;
  // "read ..." and "decode ..." for a 2xx reply that cannot be taken;
  // WorkerAdmissionRejected, WorkerMachineOccupied or backendResponseError for any
  // other status, with the account lock and the credential rejection applied to
  // the state as the reply shows.
  base::Error requestWithCredential(const base::Context& ctx, const BackendCall& call,
                                    std::string_view credential) const;

  const base::URL& BaseURL() const { return base_; }
  // normalizedBackendURLHash of the base URL, computed once.
  const std::string& BackendURLHash() const { return backendURLHash_; }

 private:
  base::Error replyFailure(const BackendCall& call, std::string_view body,
                           std::string_view credential, const std::string& token,
                           const base::http::Response& reply) const;

  base::URL base_;
  std::string runtimeCapability_;
  RequestState& state_;
  RequestOptions options_;
  std::string backendURLHash_;
  std::unique_ptr<base::http::Client> http_;
};

}  // namespace workerhttp
