// The handler `mcp-serve` gives its server: it holds the backend's base URL, the account
// token, the working directory and one HTTP client, works out which service session the
// calling agent belongs to, dispatches the tools, and offers the tools the request core
// they talk to the backend through.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"
#include "base/concurrency/owned_threads.h"
#include "base/http/request.h"
#include "base/result.h"
#include "base/text/url_escape.h"
#include "mcpserve/backend/backend_tools.h"
#include "mcpserve/backend/identity.h"
#include "mcpserve/protocol/handler.h"

namespace base {
class Clock;
struct URL;
namespace http {
class Client;
}
}  // namespace base

namespace mcpserve {

// Opens a temporary URL: given the call's context, its arguments and two numbers, gives the
// result object or a failure.
using TemporaryURLStart = std::function<base::Result<nlohmann::json>(
    const base::Context& ctx, const nlohmann::json& arguments, int, int)>;

// The reply of a raw request.
struct rawHTTPResponse {
  int StatusCode = 0;
  base::http::HeaderList Header;
  std::string Body;
  bool BodyTruncated = false;  // The body reached its limit and was cut there.
};

// What a raw request reads of a successful reply's body by default.
inline constexpr std::int64_t kRawReplyLimit = 128 << 20;

// How a raw request reads a successful reply's body.
struct RawReplyReading {
  // Most bytes read; without a sink a longer body is cut there (BodyTruncated set, the rest
  // left unread), with one the request fails with base::http::ReplyTooLargeError in its
  // chain before the sink sees a byte past it.
  std::int64_t Limit = kRawReplyLimit;
  // When set, the body goes here piece by piece instead of into rawHTTPResponse::Body; a
  // failure it returns ends the request with that failure in its chain.
  base::http::BodySink Sink{};
};

// Safe for the server's concurrent calls: only the resolution cache changes after
// construction, under its own lock, never held across a request.
class BackendHandler final : public Handler {
 public:
  // Takes every part as given, none null: NewBackendHandler (mcpserve/backend_handler.h)
  // checks the options, fills in the defaults and gives the tool table as `findTool`.
  BackendHandler(std::string baseURL, std::string token, std::string workDir,
                 std::shared_ptr<base::http::Client> client, IdentitySource identity,
                 TemporaryURLStart temporaryURLStarter, BackendToolLookup findTool,
                 std::chrono::nanoseconds mediaPollInterval, base::Clock& clock);
  ~BackendHandler() override;

  base::Result<ToolResult> Invoke(const base::Context& ctx, const Operation& name,
                                  std::string arguments) override;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& token() const { return token_; }
  const std::string& workDir() const { return workDir_; }
  std::chrono::nanoseconds mediaPollInterval() const { return mediaPollInterval_; }
  const TemporaryURLStart& temporaryURLStarter() const { return temporaryURLStarter_; }
  // What the tools wait by (a checkpoint's pause before it is sent again).
  base::Clock& clock() const { return clock_; }

  // The request core the tools use. All block until the reply is read, the context ends
  // or 120 s pass.
  //
  // A JSON request to base URL + path (which must begin with "/"), with the query (names
  // sorted) and the body encoded as JSON (none for GET or a null body). Gives the decoded
  // reply, {} for an empty one. Fails with "<method> <path> -> transport error: <cause>",
  // "<method> <path> returned invalid JSON: <cause>" (also for a reply cut at 16 MiB),
  // ErrUnexpectedRedirect for a 3xx status, or a backendError for a status of 400 or more
  // (of whose body only the first 4 KiB are read). A reply of kLargeInputBytes or more waits
  // for a place among the large calls (large_calls.h) before it is decoded, and fails with
  // ctx.Err() when none comes free in time.
  base::Result<nlohmann::json> request(const base::Context& ctx, std::string_view method,
                                       std::string_view path, const base::QueryValues& query,
                                       const nlohmann::json* body);
  // request's reply as text, for a caller that decodes it (decodeJSONReply) or hands it
  // on; fails as request does short of the decoding.
  base::Result<std::string> requestText(const base::Context& ctx, std::string_view method,
                                        std::string_view path, const base::QueryValues& query,
                                        const nlohmann::json* body);
  // requestText with the body already encoded as JSON and sent as it is (none when
  // nullopt), for a caller that writes a large body without building it.
  base::Result<std::string> requestEncodedText(const base::Context& ctx, std::string_view method,
                                               std::string_view path,
                                               const base::QueryValues& query,
                                               std::optional<std::string> body);
  base::Result<nlohmann::json> get(const base::Context& ctx, std::string_view path,
                                   const base::QueryValues& query = {});
  // request of a POST. The body is taken, and goes once it is encoded: the call waits on
  // the backend holding its text alone.
  base::Result<nlohmann::json> post(const base::Context& ctx, std::string_view path,
                                    nlohmann::json body);
  // post with the body already encoded as JSON, which the request borrows and gives back as
  // it was: for a caller that may send the same body again, so that it holds the body once.
  base::Result<nlohmann::json> postEncoded(const base::Context& ctx, std::string_view path,
                                           std::string& body);
  // request with further headers, set after "Authorization" (so they may replace it) and
  // before "Content-Type" (which replaces a given one when a body is sent). The body (none
  // when nullopt) is taken as post takes it. The session is looked up only for "/input"
  // paths; transport and decoding failures come unchanged.
  base::Result<nlohmann::json> requestWithHeaders(const base::Context& ctx, std::string_view method,
                                                  std::string_view path,
                                                  const base::QueryValues& query,
                                                  std::optional<nlohmann::json> body,
                                                  const base::http::HeaderList& headers);
  // A request to a path on the backend or an absolute URL, with the body as given (taken, not
  // copied) and the reply's bytes, read as `reading` says (by default cut at 128 MiB). The bearer
  // is `token`, or the handler's when that is empty; then the given headers. Credentials (the
  // bearer and the session headers) go only to the base URL's scheme, host and port: a request
  // elsewhere carries neither. Fails as `request` does for a transport failure or a status of 300
  // or more.
  base::Result<rawHTTPResponse> rawRequest(const base::Context& ctx, std::string_view method,
                                           std::string_view pathOrURL,
                                           const base::QueryValues& query, std::string body,
                                           const base::http::HeaderList& headers,
                                           std::string_view token,
                                           const RawReplyReading& reading = {});
  // The absolute URL for a backend path or an absolute URL, the query's values added to the
  // URL's own. Fails with "invalid backend request URL: <text>" unless it is http or https
  // with a host.
  base::Result<std::string> absoluteRequestURL(std::string_view pathOrURL,
                                               const base::QueryValues& query) const;
  // The caller's service session id, or "" when none can be found; never fails. Without a
  // trusted identity, the agent's native session id is resolved at the backend once and
  // the answer (even an empty one) cached; a failed resolution caches nothing.
  std::string sessionID(const base::Context& ctx);
  // {"ok": false, "error": <the failure's text>}.
  nlohmann::json apiError(const base::Error& err) const;
  // Runs `work` on a thread of the handler's while the caller goes on, for what a call
  // leaves to be done after its answer (removing what a synchronisation could not remove in
  // its time). `work` is given a context that ends when the handler is destroyed, which then
  // waits for it to return. Fails with the failure to start a thread; `work` never runs then.
  base::Error runAfterAnswer(std::function<void(const base::Context& ctx)> work);

 private:
  // Sends and reads at most `limit` bytes of the reply body, the rest left unread, into
  // `sink` when one is given. The request borrows `body` and gives it back as it was, so
  // that it is never copied. Every backend request passes here, and first gives back the
  // place among the large calls (large_calls.h) that the call holds. A 3xx reply fails with
  // ErrUnexpectedRedirect (the method and `shownPath` in its text); any other status is the
  // caller's to judge.
  base::Result<base::http::Response> send(const base::Context& ctx, std::string_view method,
                                          std::string_view shownPath, std::string url,
                                          base::http::HeaderList headers, std::string& body,
                                          std::int64_t limit, base::http::BodySink sink = {}) const;
  // requestEncodedText with the body (none when null) lent to the request as send lends it.
  base::Result<std::string> requestLentText(const base::Context& ctx, std::string_view method,
                                            std::string_view path, const base::QueryValues& query,
                                            std::string* body);
  // Base URL + path (which must begin with "/"), and "?" and the query when it has names.
  base::Result<std::string> backendURL(std::string_view path, const base::QueryValues& query) const;
  // Looks the session up; adds its headers when the path ends in "/input" and there are
  // a session and a capability.
  void addSessionHeaders(const base::Context& ctx, std::string_view path,
                         base::http::HeaderList& headers);
  base::Result<base::URL> resolveRequestURL(std::string_view pathOrURL,
                                            const base::QueryValues& query) const;
  bool sameOriginAsBase(const base::URL& url) const;

  const std::string baseURL_;
  const std::string token_;
  const std::string workDir_;
  const std::shared_ptr<base::http::Client> client_;
  const IdentitySource identity_;
  // The default starter owns its tunnels, which are stopped when the handler is destroyed,
  // after the server's last call.
  const TemporaryURLStart temporaryURLStarter_;
  const BackendToolLookup findTool_;
  const std::chrono::nanoseconds mediaPollInterval_;
  base::Clock& clock_;

  std::mutex identityMu_;
  std::string resolvedNativeID_;  // Guarded by identityMu_; "" until a resolution.
  std::string resolvedSession_;   // Guarded by identityMu_.

  // Given to the work run after answers, and cancelled by the destructor.
  std::pair<base::Context, base::ScopedCancel> afterAnswers_;
  base::OwnedThreads afterAnswerThreads_;  // Last: joined before what the work uses goes.
};

// The call's arguments as an object of the `members` named (of duplicates, the last one),
// those also in `unbuilt` left out: "" and "null" (white space aside) give {}; anything else
// that is not a JSON object within the peer's bounds (kPeerJSON) fails with "arguments must
// be an object". The whole text is checked as parsing it would check it, numbers beyond a
// double's range allowed as the server allows them in a frame (a member built from one then
// fails), but no other member is built.
base::Result<nlohmann::json> objectArguments(std::string_view arguments,
                                             std::span<const std::string_view> members,
                                             std::span<const std::string_view> unbuilt = {});

// A reply's bytes as JSON: {} for a blank body; the decoder's failure unchanged.
base::Result<nlohmann::json> rawJSONResponse(std::string_view body);
// rawJSONResponse of a reply to `method` `path`, failing with "<method> <path> returned
// invalid JSON: <cause>".
base::Result<nlohmann::json> decodeJSONReply(std::string_view method, std::string_view path,
                                             std::string_view body);

// Copies every member of `reply` (when it is an object) into `result`, replacing members
// of the same name.
void mergeResult(nlohmann::json& result, const nlohmann::json& reply);

}  // namespace mcpserve
