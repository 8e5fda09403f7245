// The tools of `mcp-serve`'s backend handler by name: each catalogue tool's handler, from the
// library that holds it.
#pragma once

#include <string_view>

#include "mcpserve/backend/backend_tools.h"

namespace mcpserve {

// The entry whose name equals `name` exactly, or nullptr. A BackendToolLookup.
const BackendTool* findBackendTool(std::string_view name);

}  // namespace mcpserve
