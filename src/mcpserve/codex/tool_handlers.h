// The handler of the Codex profile discovery tool, a BackendToolRun (backend_tools.h).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "mcpserve/backend/backend_tools.h"

namespace mcpserve {

// codex_profiles.cpp: discover_and_register_codex_profiles, whose refusals and per-folder
// failures are answered in its result; it never fails by itself.
base::Result<ToolResult> discoverProfiles(BackendHandler& handler, const base::Context& ctx,
                                          const ToolInvocation& call);

}  // namespace mcpserve
