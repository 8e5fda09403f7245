/*
 * Computes the next request of a redirect chain from the current hop, the reply status and its
 * Location value. NextHop resolves the location against the current URL. It refuses https-to-http
 * targets and, under SameOrigin, targets on another origin. It then copies the hop, dropping the
 * body headers when the method becomes GET and the origin-bound headers when the origin changes.
 */
#include "base/http/redirect.h"

#include <algorithm>

#include "base/http/errors.h"
#include "base/http/header_rules.h"
#include "base/http/origin.h"
#include "base/sprintf.h"
#include "base/text/url.h"

namespace base::http::internal {
namespace {

// An upgrade to https counts only on the same port or between the default ports:
// any other port may be another program on the host, and must not be handed the
// credentials.
bool sameOrigin(const Origin& from, const Origin& to) {
  if (from == to) return true;
  if (from.Scheme != "http" || to.Scheme != "https" || from.Host != to.Host) return false;
  return from.Port == to.Port || (from.Port == "80" && to.Port == "443");
}

// For example, POST after 302 becomes GET; HEAD is kept on every status.
bool becomesGet(int status, std::string_view method) {
  if (status == 303) return method != "HEAD";
  if (status == 301 || status == 302) return method != "GET" && method != "HEAD";
  return false;
}

void eraseHeaders(HeaderList& headers, bool (*match)(std::string_view name)) {
  std::erase_if(headers, [match](const Header& header) { return match(header.Name); });
}

bool isBodyHeader(std::string_view name) {
  return EqualFold(name, "Content-Type") || EqualFold(name, "Content-Length");
}

}  // namespace

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<Hop> NextHop(const Hop& current, int status, std::string_view location,
                    RedirectPolicy policy) {
  std::string target = TRY(ResolveURLReference(current.URL, location));
  Origin from = TRY(ParseOrigin(current.URL));
  Result<Origin> to = ParseOrigin(target);
  // A target that fails to parse, such as another scheme, is reported as a refusal that wraps the
  // cause.
  if (!to) return Fail(Errorf("%w: %v", ErrRedirectRefused, to.error()));
  if (from.Scheme == "https" && to->Scheme == "http")
    return Fail(Errorf("%w: from https to http", ErrRedirectRefused));
  bool keepsOrigin = sameOrigin(from, *to);
  if (policy == RedirectPolicy::SameOrigin && !keepsOrigin)
    return Fail(Errorf("%w: target is another origin than %s://%s:%s", ErrRedirectRefused,
                       from.Scheme, from.Host, from.Port));

  // Headers and body flag are copied first, then narrowed by the steps below.
  Hop next{current.Method, std::move(target), current.Headers, current.SendBody};
  if (becomesGet(status, current.Method)) {
    next.Method = "GET";
    next.SendBody = false;
    eraseHeaders(next.Headers, isBodyHeader);
  }
  if (!keepsOrigin) eraseHeaders(next.Headers, IsOriginBoundHeader);
  return next;
}

}  // namespace base::http::internal
