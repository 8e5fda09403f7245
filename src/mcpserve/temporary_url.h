// Temporary public URLs for a port on this machine: after call_api's "temporary-url"
// "create" request has reserved the address, the tunnel is configured and started here.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"

namespace mcpserve {

class BackendHandler;

// The result object for the agent, given the call's inputs and the reservation reply;
// failures are reported inside it.
nlohmann::json handleTemporaryURL(BackendHandler& handler, const base::Context& ctx,
                                  const nlohmann::json& inputs, const nlohmann::json& reservation);

}  // namespace mcpserve
