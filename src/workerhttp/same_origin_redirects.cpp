/*
 * Follows redirects in this code rather than in the client. Each hop is sent with the client's own
 * redirects turned off. NextHop computes the following request, and its origin is compared with
 * the URL just sent before the loop sends it.
 */
#include "workerhttp/same_origin_redirects.h"

#include <optional>
#include <string>
#include <utility>

#include "base/http/curl_url.h"
#include "base/http/errors.h"
#include "base/http/redirect.h"
#include "base/sprintf.h"

namespace workerhttp {
namespace {

namespace httpinternal = base::http::internal;

// Credentials may follow only to the origin they were given for, or to its TLS form.
base::Error checkSameOrigin(const std::string& from, const std::string& to) {
  base::Result<httpinternal::Origin> source = httpinternal::ParseOrigin(from);
  if (!source) return source.error();
  base::Result<httpinternal::Origin> target = httpinternal::ParseOrigin(to);
  // Only an unreadable target counts as a refused redirect. An unreadable source returns its parse
  // error unchanged.
  if (!target) return base::Errorf("%w: %v", base::http::ErrRedirectRefused, target.error());
  if (*source == *target) return nullptr;
  bool upgrade =
      source->Scheme == "http" && target->Scheme == "https" && source->Host == target->Host;
  if (upgrade) return nullptr;
  return base::Errorf("%w: target is another origin than %s://%s:%s",
                      base::http::ErrRedirectRefused, source->Scheme, source->Host, source->Port);
}

}  // namespace

base::Result<base::http::Response> DoWithSameOriginRedirects(const base::Context& ctx,
                                                             base::http::Client& client,
                                                             base::http::Request request,
                                                             int maxRedirects) {
  // With client redirects off, every 3xx comes back here, so no hop goes out unchecked.
  request.MaxRedirects = 0;
  for (int redirects = 0;; ++redirects) {
    base::http::Response reply = TRY(client.Do(ctx, request));
    if (!httpinternal::IsRedirect(reply.Status)) return reply;
    std::optional<std::string_view> location = base::http::FindHeader(reply.Headers, "Location");
    if (!location) return reply;
    // redirects counts the hops already followed. With maxRedirects 0, the first 3xx that has a
    // Location fails.
    if (redirects >= maxRedirects) return base::Fail(base::http::ErrTooManyRedirects);

    httpinternal::Hop current{request.Method, request.URL, request.Headers, true};
    httpinternal::Hop next = TRY(httpinternal::NextHop(current, reply.Status, *location));
    // The target is compared with the current URL, not the first one. After an http-to-https
    // upgrade, the https origin is the one later hops must keep.
    TRY(checkSameOrigin(request.URL, next.URL));
    request.Method = std::move(next.Method);
    request.URL = std::move(next.URL);
    request.Headers = std::move(next.Headers);
    // When NextHop drops the body, the old bytes must not be resent on the next hop.
    if (!next.SendBody) request.Body.clear();
  }
}

}  // namespace workerhttp
