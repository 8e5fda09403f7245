// The check of the configured backend URL. It reads the URL by hand rather than with
// libcurl, so that `mcp-serve` can check its configuration at start without loading the
// HTTP stack, which its first tool call loads anyway.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace mcpserve {

// The URL without surrounding white space and trailing "/". Fails with "mcpserve: backend
// URL is required" when nothing is left, and with "mcpserve: backend URL is invalid" unless
// it is an absolute "http" or "https" URL with a host, an optional numeric port and no user
// information, query, fragment, blank or control character.
base::Result<std::string> checkBaseURL(std::string_view text);

}  // namespace mcpserve
