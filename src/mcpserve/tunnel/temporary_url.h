// Temporary public URLs for a port on this machine: after call_api's "temporary-url"
// "create" request has reserved the address, the tunnel is configured and started here.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"
#include "mcpserve/protocol/handler.h"

namespace mcpserve {

class BackendHandler;

// The result object for the agent, given the call's inputs and the reservation reply;
// failures are reported inside it, as a ToolResult::FailureReport, so the agent learns why
// even when the call's time ran out meanwhile.
ToolResult handleTemporaryURL(BackendHandler& handler, const base::Context& ctx,
                              const nlohmann::json& inputs, const nlohmann::json& reservation);

}  // namespace mcpserve
