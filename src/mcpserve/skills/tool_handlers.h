// The handlers of the workspace and Skill tools, each a BackendToolRun (backend_tools.h).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "mcpserve/backend/backend_tools.h"

namespace mcpserve {

// workspace.cpp: get_workspace, whose resolution failure fails the tool.
base::Result<ToolResult> getWorkspace(BackendHandler& handler, const base::Context& ctx,
                                      const ToolInvocation& call);

// skill_install.cpp: install_skill, whose refusals are "skill_id is required" and
// "unsupported agent target: <target>"; any other failure fails the tool.
base::Result<ToolResult> installSkill(BackendHandler& handler, const base::Context& ctx,
                                      const ToolInvocation& call);

// workspace_sync.cpp: sync_workspace; every failure fails the tool.
base::Result<ToolResult> syncWorkspace(BackendHandler& handler, const base::Context& ctx,
                                       const ToolInvocation& call);

}  // namespace mcpserve
