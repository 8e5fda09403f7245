// The handler `mcp-serve` gives its server: the backend handler (mcpserve/backend/backend.h)
// with every catalogue tool, built from the configured options.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/identity.h"

namespace base {
class Clock;
namespace http {
class Client;
}
}  // namespace base

namespace mcpserve {

struct BackendHandlerOptions {
  std::string BaseURL{};
  std::string Token{};    // Kept as given; may be empty.
  std::string WorkDir{};  // Empty: the current directory.
  // Shared with the caller; a new client when null. Requests never follow redirects.
  std::shared_ptr<base::http::Client> HTTPClient{};
  IdentitySource Identity{};  // Null: CurrentTrustedIdentity.
  // Null: the handler's own TemporaryURLTunnels, whose tunnels end when the handler goes.
  TemporaryURLStart TemporaryURLStarter{};
  std::chrono::nanoseconds MediaPollInterval{0};  // Zero or less: 8 s.
  base::Clock* Clock = nullptr;                   // Null: base::RealClock(). Must outlive it.
};

// Checks the options and builds the handler. Fails with "mcpserve: backend URL is
// required" or "mcpserve: backend URL is invalid" (see checkBaseURL), or with the failure
// to find the current directory. Loads no HTTP library: that waits for the first request.
base::Result<std::unique_ptr<BackendHandler>> NewBackendHandler(BackendHandlerOptions options);

}  // namespace mcpserve
