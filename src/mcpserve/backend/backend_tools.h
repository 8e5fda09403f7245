// The shape of the tools the backend handler runs: one call as a tool gets it, a tool's
// handler, and the lookup by name the handler is built with (mcpserve/tool_table.h).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "mcpserve/protocol/handler.h"

namespace mcpserve {

class BackendHandler;

// One call as a tool's handler gets it.
struct ToolInvocation {
  const std::string& name;
  // Always an object. The handler's own: it may take parts out that it reads no further,
  // so that a large member is never held twice.
  nlohmann::json& arguments;
};

using BackendToolRun = base::Result<ToolResult> (*)(BackendHandler& handler,
                                                    const base::Context& ctx,
                                                    const ToolInvocation& call);

struct BackendTool {
  std::string_view name;
  BackendToolRun run;  // Never null.
};

// The entry whose name equals `name` exactly, or nullptr.
using BackendToolLookup = const BackendTool* (*)(std::string_view name);

// {"ok": false, "error": message}: how the tools answer a call they refuse.
ToolResult refusedResult(std::string_view message);

}  // namespace mcpserve
