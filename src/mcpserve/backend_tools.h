// The tools the backend handler runs, by name: each name's handler.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/result.h"
#include "mcpserve/handler.h"

namespace mcpserve {

class BackendHandler;

// One call as a tool's handler gets it.
struct ToolInvocation {
  const std::string& name;
  const nlohmann::json& arguments;  // Always an object.
};

using BackendToolRun = base::Result<ToolResult> (*)(BackendHandler& handler,
                                                    const base::Context& ctx,
                                                    const ToolInvocation& call);

struct BackendTool {
  std::string_view name;
  BackendToolRun run;  // Never null.
};

// The entry whose name equals `name` exactly, or nullptr.
const BackendTool* findBackendTool(std::string_view name);

}  // namespace mcpserve
