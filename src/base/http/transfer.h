// One request and its reply on a libcurl handle, without following redirects:
// the options the client always sets, the reply's size rules and cancellation.
#pragma once

#include <chrono>

#include "base/concurrency/context.h"
#include "base/http/handle_pool.h"
#include "base/http/redirect.h"
#include "base/http/request.h"
#include "base/result.h"

namespace base::http::internal {

// Sends `hop` (with request's body, form, sink and limits) and reads the reply.
// Blocks until the reply is read, ctx ends (ctx.Err()), or `timeout` passes
// (ErrTimeout; zero means none). A failure after the status line arrived is
// wrapped in BodyReadError. The handle's easy options are left set; the caller
// resets them by giving the handle back to its pool.
Result<Response> Transfer(const Context& ctx, CurlHandle& handle, CURLSH* share, const Hop& hop,
                          const Request& request, std::chrono::milliseconds timeout);

}  // namespace base::http::internal
