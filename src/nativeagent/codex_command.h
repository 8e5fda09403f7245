// The command line that starts the Codex app-server, with this executable's
// mcp-serve mode given to it as an MCP server.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace nativeagent {

// `codexCommand` ("codex" "app-server" "--enable" "code_mode_host" when empty),
// then, when `mcpCommand` is not empty, "-c" and "mcp_servers.quorbel=" followed by
// the server entry as a TOML inline table (args, command, enabled, env_vars). Fails
// when the entry cannot be written as TOML (text that is not UTF-8).
base::Result<std::vector<std::string>> codexAppServerCommand(
    const std::vector<std::string>& codexCommand, const std::vector<std::string>& mcpCommand);

}  // namespace nativeagent
