/*
 * Do checks the request once, then loops over hops. Each hop takes a curl handle from the pool and
 * runs one transfer with whatever remains of the overall timeout. The handle goes back to the pool
 * before the reply is examined. A redirect status with a non-empty Location becomes the next hop
 * through NextHop, until MaxRedirects is reached.
 */
#include "base/http/client.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "base/http/errors.h"
#include "base/http/handle_pool.h"
#include "base/http/header_rules.h"
#include "base/http/origin.h"
#include "base/http/redirect.h"
#include "base/http/transfer.h"
#include "base/sprintf.h"

namespace base::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// What is left of the request's time; zero means no limit.
Result<milliseconds> remaining(std::optional<steady_clock::time_point> deadline) {
  if (!deadline) return milliseconds(0);
  // Rounded up, so 0.3 ms left becomes 1 ms rather than 0, which would read as no limit; only time
  // already spent fails with ErrTimeout.
  auto left = std::chrono::ceil<milliseconds>(*deadline - steady_clock::now());
  if (left.count() <= 0) return Fail(ErrTimeout);
  return left;
}

}  // namespace

Client::Client() : Client(Options()) {}

Client::Client(Options options)
    : pool_(std::make_unique<internal::HandlePool>(options.MaxIdleHandles)) {}

Client::~Client() = default;

Error Client::checkRequest(const Request& request) {
  TRY(internal::CheckMethod(request.Method));
  for (const Header& header : request.Headers) TRY(internal::CheckHeader(header));
  TRY(checkURL(request.URL));
  if (request.Form && !request.Body.empty())
    return New("request has both a body and a multipart form");
  if (request.ReplyLimit < 0) return Errorf("negative reply limit %d", request.ReplyLimit);
  if (request.ErrorBodyLimit < 0)
    return Errorf("negative error body limit %d", request.ErrorBodyLimit);
  if (request.MaxRedirects < 0) return Errorf("negative redirect count %d", request.MaxRedirects);
  if (request.Timeout.count() < 0) return New("negative timeout");
  return nullptr;
}

Error Client::checkURL(const std::string& url) {
  {
    std::lock_guard lock(checkedMu_);
    if (checkedURL_ == url) return nullptr;
  }
  // Parsed without the lock, so concurrent checks never wait on one another's parse; two threads
  // may both parse and store the same URL, which costs only a parse.
  TRY(internal::ParseOrigin(url));
  std::lock_guard lock(checkedMu_);
  checkedURL_ = url;
  return nullptr;
}

Result<Response> Client::Do(const Context& ctx, const Request& request) {
  TRY(checkRequest(request));
  std::optional<steady_clock::time_point> deadline;
  // The deadline is fixed once before the loop, so the timeout covers all hops together: a 5 s
  // timeout with a 3 s first hop leaves 2 s for the next.
  if (request.Timeout.count() > 0) deadline = steady_clock::now() + request.Timeout;

  internal::Hop hop{request.Method, request.URL, request.Headers, true};
  for (int redirects = 0;; ++redirects) {
    milliseconds timeout = TRY(remaining(deadline));
    std::unique_ptr<internal::CurlHandle> handle = TRY(pool_->Take());
    Result<Response> reply =
        internal::Transfer(ctx, *handle, pool_->share(), hop, request, timeout);
    // Returned to the pool whether or not the transfer failed.
    pool_->Give(std::move(handle));
    if (!reply) return reply;
    // With MaxRedirects 0 the redirect reply itself is returned instead of being followed.
    if (request.MaxRedirects == 0 || !internal::IsRedirect(reply->Status)) return reply;
    std::optional<std::string_view> location = FindHeader(reply->Headers, "Location");
    if (!location || location->empty()) return reply;
    // With MaxRedirects 2, redirect replies at redirects 0 and 1 are followed; a third at
    // redirects 2 fails.
    if (redirects == request.MaxRedirects)
      return Fail(Errorf("%w: stopped after %d redirects", ErrTooManyRedirects, redirects));
    hop = TRY(internal::NextHop(hop, reply->Status, *location, request.Redirects));
  }
}

}  // namespace base::http
