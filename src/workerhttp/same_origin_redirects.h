// Sending a backend request whose redirects may only stay with its origin: the
// request carries the account token, the runtime capability and the polling
// credential, and none of them may reach another host or leave TLS.
#pragma once

#include "base/context.h"
#include "base/http/client.h"
#include "base/result.h"

namespace workerhttp {

// Sends `request` and follows up to maxRedirects redirects whose target has the
// same scheme, host and port, or is https on the same host as an http origin (301,
// 302 and 303 turn into a GET without a body as usual). Any other target fails with
// base::http::ErrRedirectRefused before anything is sent there; one redirect too
// many fails with base::http::ErrTooManyRedirects. A 3xx without a Location header
// is returned as the reply. Other failures are base::http::Client::Do's.
base::Result<base::http::Response> DoWithSameOriginRedirects(const base::Context& ctx,
                                                             base::http::Client& client,
                                                             base::http::Request request,
                                                             int maxRedirects);

}  // namespace workerhttp
