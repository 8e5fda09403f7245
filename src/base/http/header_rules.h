// What the client accepts as a method or header, and which headers carry
// credentials that must not follow a redirect to another origin.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/http/request.h"

namespace base::http::internal {

// ASCII comparison without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

// A method must be an HTTP token; a header name a token and its value free of
// CR, LF and NUL, so nothing a caller passes can split the request.
// Content-Length and Transfer-Encoding are refused: libcurl frames the body.
Error CheckMethod(std::string_view method);
Error CheckHeader(const Header& header);

// Authorization, Proxy-Authorization, Cookie and every X- header: the
// application's own headers may carry tokens, so they are treated as secret.
// Host is included because it names the origin it was written for.
bool IsOriginBoundHeader(std::string_view name);

}  // namespace base::http::internal
