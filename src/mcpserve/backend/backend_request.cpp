// The request core of the backend handler: JSON and raw requests, their headers and
// limits, the mapping of replies to values and failures, and the session lookup.
#include <algorithm>
#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/errors.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "base/text/strings.h"
#include "base/text/url.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/backend_error.h"
#include "mcpserve/protocol/large_calls.h"
#include "mcpserve/protocol/peer_json.h"

namespace mcpserve {
namespace {

constexpr std::chrono::seconds kRequestTimeout{120};
constexpr std::int64_t kJSONReplyLimit = 16 << 20;
// What is read of a failure's body: enough for any error the service explains, and the
// failure's text carries it into answers and logs.
constexpr std::int64_t kErrorBodyLimit = 4 << 10;
constexpr std::string_view kResolveNativePath = "/me/sessions/resolve-native";

bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Sets the header, replacing any of the same name.
void setHeader(base::http::HeaderList& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const base::http::Header& h) { return equalFold(h.Name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

void setBearer(base::http::HeaderList& headers, std::string_view token) {
  if (!token.empty()) setHeader(headers, "Authorization", "Bearer " + std::string(token));
}

bool hasScheme(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])))
    return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::string defaultPort(const base::URL& url) {
  if (!url.Port.empty()) return url.Port;
  return url.Scheme == "https" ? "443" : "80";
}

bool sameOrigin(const base::URL& a, const base::URL& b) {
  return a.Scheme == b.Scheme && equalFold(a.Host, b.Host) && defaultPort(a) == defaultPort(b);
}

// A failure of the exchange, also one that broke off while the body was read (still found
// with base::As<base::http::BodyReadError>); a redirect, already named, comes back
// unchanged.
base::Error transportFailure(std::string_view method, std::string_view path, base::Error err) {
  if (base::Is(err, ErrUnexpectedRedirect)) return err;
  return base::Errorf("%s %s -> transport error: %w", method, path, err);
}

// `text` without a last character that a byte limit cut short (a UTF-8 lead byte followed
// by fewer continuation bytes than it announces).
std::string_view dropCutCharacter(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t lead = text.size();
  while (lead > 0 && text.size() - lead < 3 && (byte(lead - 1) & 0xC0) == 0x80) --lead;
  if (lead == 0 || byte(lead - 1) < 0xC0) return text;
  std::size_t announced = byte(lead - 1) >= 0xF0 ? 4 : byte(lead - 1) >= 0xE0 ? 3 : 2;
  if (text.size() - (lead - 1) >= announced) return text;
  return text.substr(0, lead - 1);
}

// The body of a failure as its text shows it: trimmed, and when the read stopped at the
// limit, cut on a character boundary and marked as cut.
std::string errorBodyExcerpt(const base::http::Response& reply) {
  if (!reply.BodyTruncated) return std::string(base::TrimSpace(reply.Body));
  return base::Sprintf("%s [cut at %d bytes]", base::TrimSpace(dropCutCharacter(reply.Body)),
                       kErrorBodyLimit);
}

base::Error statusFailure(std::string_view method, std::string_view path,
                          const base::http::Response& reply) {
  std::optional<std::string_view> retryAfter = base::http::FindHeader(reply.Headers, "Retry-After");
  return base::Error(std::make_shared<backendError>(std::string(method), std::string(path),
                                                    reply.Status, errorBodyExcerpt(reply),
                                                    retryAfterSeconds(retryAfter.value_or(""))));
}

// The body's JSON text. The value is the caller's to give up: it goes once it is written,
// before the request waits, so that a call holds its body once.
std::string encodeTaking(nlohmann::json body) { return base::json::Encode(body); }

}  // namespace

base::Result<nlohmann::json> rawJSONResponse(std::string_view body) {
  if (base::TrimSpace(body).empty()) return nlohmann::json::object();
  return base::json::Parse(body, kPeerJSON);
}

base::Result<nlohmann::json> decodeJSONReply(std::string_view method, std::string_view path,
                                             std::string_view body) {
  auto decoded = rawJSONResponse(body);
  if (!decoded)
    return base::Fail(
        base::Errorf("%s %s returned invalid JSON: %w", method, path, decoded.error()));
  return decoded;
}

base::Result<base::http::Response> BackendHandler::send(const base::Context& ctx,
                                                        std::string_view method,
                                                        std::string_view shownPath, std::string url,
                                                        base::http::HeaderList headers,
                                                        std::string& body, std::int64_t limit,
                                                        base::http::BodySink sink) const {
  // The call holds only what the request needs while it waits; a place among the large calls
  // would keep another call from its work for as long as the backend takes.
  YieldLargeCall();
  base::http::Request request;
  request.Method = std::string(method);
  request.URL = std::move(url);
  request.Headers = std::move(headers);
  request.Body = std::move(body);
  request.Timeout = kRequestTimeout;
  request.ReplyLimit = limit;
  request.CutLongReply = true;
  request.Sink = std::move(sink);
  request.ErrorBodyLimit = kErrorBodyLimit;
  request.MaxRedirects = 0;
  auto sent = client_->Do(ctx, request);
  body = std::move(request.Body);  // As it was: the client only reads it.
  base::http::Response reply = TRY(std::move(sent));
  // The service's API never redirects: taken as a success, a redirect's empty or HTML body
  // would be read as an empty answer, an empty Skill list or a file's content.
  if (reply.Status >= 300 && reply.Status < 400)
    return base::Fail(base::Errorf("%s %s -> %w (status %d)", method, shownPath,
                                   ErrUnexpectedRedirect, reply.Status));
  return reply;
}

base::Result<std::string> BackendHandler::backendURL(std::string_view path,
                                                     const base::QueryValues& query) const {
  // Anything else would be read as part of the base URL's host or path.
  if (!path.starts_with('/'))
    return base::Fail(base::Errorf("backend request path %q must begin with \"/\"", path));
  std::string url = baseURL_ + std::string(path);
  if (!query.empty()) url += "?" + base::EncodeQuery(query);
  return url;
}

void BackendHandler::addSessionHeaders(const base::Context& ctx, std::string_view path,
                                       base::http::HeaderList& headers) {
  std::string session = sessionID(ctx);
  std::string capability = trimmedEnvironment("QUORBEL_RUNTIME_SESSION_CAPABILITY");
  if (session.empty() || capability.empty() || !path.ends_with("/input")) return;
  setHeader(headers, "X-Quorbel-Session-ID", session);
  setHeader(headers, "X-Quorbel-Session-Capability", capability);
}

base::Result<std::string> BackendHandler::requestText(const base::Context& ctx,
                                                      std::string_view method,
                                                      std::string_view path,
                                                      const base::QueryValues& query,
                                                      const nlohmann::json* body) {
  std::optional<std::string> encoded;
  if (body != nullptr && method != "GET") encoded = base::json::Encode(*body);
  return requestEncodedText(ctx, method, path, query, std::move(encoded));
}

base::Result<std::string> BackendHandler::requestEncodedText(const base::Context& ctx,
                                                             std::string_view method,
                                                             std::string_view path,
                                                             const base::QueryValues& query,
                                                             std::optional<std::string> body) {
  return requestLentText(ctx, method, path, query, body ? &*body : nullptr);
}

base::Result<std::string> BackendHandler::requestLentText(const base::Context& ctx,
                                                          std::string_view method,
                                                          std::string_view path,
                                                          const base::QueryValues& query,
                                                          std::string* body) {
  std::string url = TRY(backendURL(path, query));
  base::http::HeaderList headers;
  setBearer(headers, token_);
  if (body != nullptr) setHeader(headers, "Content-Type", "application/json");
  if (path != kResolveNativePath) addSessionHeaders(ctx, path, headers);
  std::string none;
  auto reply = send(ctx, method, path, std::move(url), std::move(headers),
                    body != nullptr ? *body : none, kJSONReplyLimit);
  if (!reply) return base::Fail(transportFailure(method, path, reply.error()));
  if (reply->Status >= 400) return base::Fail(statusFailure(method, path, *reply));
  if (reply->Body.size() >= kLargeInputBytes) TRY(AdmitLargeCall(ctx));
  return std::move(reply->Body);
}

base::Result<nlohmann::json> BackendHandler::request(const base::Context& ctx,
                                                     std::string_view method, std::string_view path,
                                                     const base::QueryValues& query,
                                                     const nlohmann::json* body) {
  std::string text = TRY(requestText(ctx, method, path, query, body));
  return decodeJSONReply(method, path, text);
}

base::Result<nlohmann::json> BackendHandler::get(const base::Context& ctx, std::string_view path,
                                                 const base::QueryValues& query) {
  return request(ctx, "GET", path, query, nullptr);
}

base::Result<nlohmann::json> BackendHandler::post(const base::Context& ctx, std::string_view path,
                                                  nlohmann::json body) {
  std::string encoded = encodeTaking(std::move(body));
  return postEncoded(ctx, path, encoded);
}

base::Result<nlohmann::json> BackendHandler::postEncoded(const base::Context& ctx,
                                                         std::string_view path, std::string& body) {
  std::string text = TRY(requestLentText(ctx, "POST", path, {}, &body));
  return decodeJSONReply("POST", path, text);
}

base::Result<nlohmann::json> BackendHandler::requestWithHeaders(
    const base::Context& ctx, std::string_view method, std::string_view path,
    const base::QueryValues& query, std::optional<nlohmann::json> body,
    const base::http::HeaderList& given) {
  std::string url = TRY(backendURL(path, query));
  bool sendsBody = body && method != "GET";
  base::http::HeaderList headers;
  setBearer(headers, token_);
  for (const base::http::Header& header : given) setHeader(headers, header.Name, header.Value);
  if (sendsBody) setHeader(headers, "Content-Type", "application/json");
  if (path.ends_with("/input")) addSessionHeaders(ctx, path, headers);
  std::string encoded = sendsBody ? encodeTaking(std::move(*body)) : "";
  auto reply =
      send(ctx, method, path, std::move(url), std::move(headers), encoded, kJSONReplyLimit);
  if (!reply) return base::Fail(reply.error());
  if (reply->Status >= 400) return base::Fail(statusFailure(method, path, *reply));
  if (reply->Body.size() >= kLargeInputBytes) TRY(AdmitLargeCall(ctx));
  return rawJSONResponse(reply->Body);
}

base::Result<base::URL> BackendHandler::resolveRequestURL(std::string_view pathOrURL,
                                                          const base::QueryValues& query) const {
  base::URL url = TRY(base::ParseURL(hasScheme(pathOrURL) ? std::string(pathOrURL)
                                                          : baseURL_ + std::string(pathOrURL)));
  if ((url.Scheme != "http" && url.Scheme != "https") || url.Host.empty())
    return base::Fail(base::Errorf("invalid backend request URL: %s", pathOrURL));
  if (!query.empty()) {
    base::QueryValues merged = base::ParseQueryLenient(url.Query);
    for (const auto& [name, values] : query)
      merged[name].insert(merged[name].end(), values.begin(), values.end());
    url.Query = base::EncodeQuery(merged);
  }
  return url;
}

base::Result<std::string> BackendHandler::absoluteRequestURL(std::string_view pathOrURL,
                                                             const base::QueryValues& query) const {
  return TRY(resolveRequestURL(pathOrURL, query)).String();
}

bool BackendHandler::sameOriginAsBase(const base::URL& url) const {
  auto backend = base::ParseURL(baseURL_);
  return backend && sameOrigin(url, *backend);
}

base::Result<rawHTTPResponse> BackendHandler::rawRequest(
    const base::Context& ctx, std::string_view method, std::string_view pathOrURL,
    const base::QueryValues& query, std::string body, const base::http::HeaderList& given,
    std::string_view token, const RawReplyReading& reading) {
  base::URL url = TRY(resolveRequestURL(pathOrURL, query));
  // The account token and the session's capability are the backend's to see: an absolute
  // URL elsewhere (from a reply, say) gets the request without them.
  bool credentials = sameOriginAsBase(url);
  base::http::HeaderList headers;
  if (credentials) setBearer(headers, token.empty() ? std::string_view(token_) : token);
  for (const base::http::Header& header : given) setHeader(headers, header.Name, header.Value);
  if (credentials && url.Path.ends_with("/input")) addSessionHeaders(ctx, url.Path, headers);
  auto reply = send(ctx, method, pathOrURL, url.String(), std::move(headers), body, reading.Limit,
                    reading.Sink);
  if (!reply) return base::Fail(transportFailure(method, pathOrURL, reply.error()));
  if (reply->Status >= 400) return base::Fail(statusFailure(method, pathOrURL, *reply));
  return rawHTTPResponse{reply->Status, std::move(reply->Headers), std::move(reply->Body),
                         reply->BodyTruncated};
}

std::string BackendHandler::sessionID(const base::Context& ctx) {
  if (std::optional<TrustedIdentity> identity = identity_();
      identity && !identity->SessionID.empty())
    return identity->SessionID;
  std::string native = nativeSessionID();
  if (native.empty()) return "";
  {
    std::lock_guard lock(identityMu_);
    if (native == resolvedNativeID_) return resolvedSession_;
  }
  // Not under the lock: concurrent first calls may each ask, and the last answer stays.
  auto reply = get(ctx, kResolveNativePath, {{"native_session_id", {native}}});
  if (!reply) return "";  // Nothing cached: the next call asks again.
  std::string session;
  if (reply->is_object()) {
    auto it = reply->find("session_id");
    if (it != reply->end() && it->is_string()) session = it->get<std::string>();
  }
  std::lock_guard lock(identityMu_);
  resolvedNativeID_ = native;
  resolvedSession_ = session;
  return session;
}

}  // namespace mcpserve
