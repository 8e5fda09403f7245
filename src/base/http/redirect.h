// The redirect policy: which replies are followed, with which method, body and
// headers. Credentials stay with the origin they were given for.
#pragma once

#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/result.h"

namespace base::http::internal {

// One request of an exchange that may be redirected.
struct Hop {
  std::string Method;
  std::string URL;
  HeaderList Headers;
  bool SendBody = true;  // False once a redirect turned the request into a GET.
  bool operator==(const Hop&) const = default;
};

// 301, 302, 303, 307 and 308.
bool IsRedirect(int status);

// The request that follows `current` after a redirect reply with `status` and
// the Location header `location`, under `policy` (request.h says what the same
// origin is).
// - 301 and 302 turn any method but GET and HEAD into a GET without a body, and
//   303 does so for every method but HEAD; 307 and 308 keep method and body.
// - Origin-bound headers (header_rules.h) are dropped unless the target is the
//   same origin.
// - A target that leaves https for http, or is not http or https, or (under
//   SameOrigin) is another origin, fails with ErrRedirectRefused.
Result<Hop> NextHop(const Hop& current, int status, std::string_view location,
                    RedirectPolicy policy);

}  // namespace base::http::internal
