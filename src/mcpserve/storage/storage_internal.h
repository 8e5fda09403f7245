// The storage adapter's requests: a scoped storage token per operation, and requests to
// the backend's WebDAV and upload services carrying it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency/context.h"
#include "base/http/request.h"
#include "base/result.h"

namespace mcpserve {

class BackendHandler;
struct rawHTTPResponse;
struct RawReplyReading;

// Where the backend serves the storage over WebDAV; a storage path follows it.
inline constexpr std::string_view kDAVRoot = "/storage/dav";

// POST /storage/token {"scopes": scopes} with the account token; the reply's
// "access_token". Fails with the request's failure or "storage capability response did not
// include access_token" when that is not a non-empty text. Never cached: each operation
// asks for its own, scoped to what it does.
base::Result<std::string> storageToken(BackendHandler& handler, const base::Context& ctx,
                                       const std::vector<std::string>& scopes);

// A raw request to `location` with "Authorization: Bearer <storageToken>" and `headers`.
// The location must be a path on the backend, beginning with one "/": anything else (a
// scheme, a host, "//", a relative path) fails with "storage upload location must be a
// relative backend path" before anything is sent. The reply is read as `reading` says
// ({}: up to 128 MiB). Fails as rawRequest does otherwise (status 400 or more included).
base::Result<rawHTTPResponse> storageRequest(BackendHandler& handler, const base::Context& ctx,
                                             std::string_view method, std::string_view location,
                                             std::string_view storageToken, std::string body,
                                             const base::http::HeaderList& headers,
                                             const RawReplyReading& reading);

// A decimal 64-bit integer with an optional sign, nothing else; nullopt otherwise.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace mcpserve
