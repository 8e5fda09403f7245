// The handlers of the API catalogue tools, each a BackendToolRun (backend_tools.h). Each
// answers a JSON object as its result.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "mcpserve/backend/backend_tools.h"

namespace mcpserve {

// catalog_tools.cpp: search_apis, call_api and get_api_job.
base::Result<ToolResult> searchAPIs(BackendHandler& handler, const base::Context& ctx,
                                    const ToolInvocation& call);
base::Result<ToolResult> callAPI(BackendHandler& handler, const base::Context& ctx,
                                 const ToolInvocation& call);
base::Result<ToolResult> getAPIJob(BackendHandler& handler, const base::Context& ctx,
                                   const ToolInvocation& call);

}  // namespace mcpserve
